// Shows that the page came from the program's own assets and reached the native bridge.
(function () {
  const version = document.getElementById("version");
  const bridge = document.getElementById("bridge");
  const shell = window.__KELVANE__;
  if (!shell) {
    bridge.textContent = "outside the desktop program";
    version.textContent = "unknown";
    return;
  }
  bridge.textContent = "native bridge ready";
  shell.app.getVersion().then(
    (v) => { version.textContent = v; },
    () => { version.textContent = "unknown"; }
  );
})();
