// Web domains of the services whose icon chips older block lists carried without a domain. The
// popular-site catalogue of the block-list editor uses the same values, so a back-filled chip and a
// site picked from the catalogue name the same host.
export const INSTAGRAM_DOMAIN = "instagram.com";
export const TIKTOK_DOMAIN = "tiktok.com";
