export * from "./kit";
export * from "./lock";
export * from "./SiteIcon";
export * from "./ChipStack";
export * from "./faviconSlots";
