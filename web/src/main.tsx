// The page's entry: module set-up of every store runs with the imports, then the boot.
import "./styles.css";
import { LOCAL_DATA_STORES } from "./stores";
import { boot } from "./app/boot";
import * as commands from "./bridge/commands";
import { pageSettings } from "./bridge/settings";
import { useAuth } from "./account/auth";
import { wipeAccountData } from "./account/wipe";
import { exposeToTests, installTestHandle } from "./testing/testHandle";

if (installTestHandle()) {
  exposeToTests("commands", commands);
  exposeToTests("auth", useAuth);
  exposeToTests("settings", pageSettings);
  exposeToTests("wipeAccountData", wipeAccountData);
  for (const [name, store] of Object.entries(LOCAL_DATA_STORES)) exposeToTests(name, store);
}
void boot();
