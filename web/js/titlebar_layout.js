// The native window has its own title bar, so the room the website keeps for a
// custom one is given back to the page.
(() => {
  const appOrigin = "__OLVEX_APP_ORIGIN__";
  if (window.location.origin !== appOrigin) return;
  const styleId = "olvex-native-titlebar-layout";
  const install = () => {
    const head = document.head;
    if (!head) return false;
    if (!document.getElementById(styleId)) {
      const style = document.createElement("style");
      style.id = styleId;
      style.textContent =
        ":root { --titlebar-height: 0px !important; }\n" +
        ".native-titlebar-drag-region { display: none !important; }";
      head.appendChild(style);
    }
    return true;
  };
  if (install()) return;
  // The head may be created after the document starts: wait for it, then stop watching.
  const observer = new MutationObserver(() => {
    if (install()) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true });
})();
