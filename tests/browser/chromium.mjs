// How the browser tests start Debian's chromium: headless, and with nothing
// of its own that would reach beyond this machine.
export function chromiumOptions() {
  return {
    executablePath: process.env.SELVANE_CHROMIUM || "/usr/bin/chromium",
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
    ],
  };
}
