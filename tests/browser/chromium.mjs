// How the browser tests start Debian's chromium: headless, and with nothing
// of its own that would reach beyond this machine. chromium.sh joins the
// features turned off here with playwright's own list.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export function chromiumOptions() {
  return {
    executablePath: path.join(here, "chromium.sh"),
    headless: true,
    args: [
      "--no-sandbox",
      "--no-proxy-server",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-domain-reliability",
      "--disable-sync",
      "--no-first-run",
      "--no-pings",
      // Headless chromium keeps the address bar's suggestion popups (web
      // pages of their own) loaded and redrawing for every open tab: most
      // of its idle CPU time. No test uses the address bar.
      "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup",
    ],
  };
}
