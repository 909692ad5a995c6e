// Keeps the user on the website: links to other sites leave for the desktop's default
// handler, and a payment the user starts authorises the checkout hand-off.
(() => {
  const appOrigin = "__OLVEX_APP_ORIGIN__";
  if (window.location.origin !== appOrigin) return;
  const native = window.olvexNative;
  const invoke = (command, args) =>
    native ? native.invoke(command, args) : Promise.reject("the native bridge is missing");
  const checkoutForms = ["/shop/checkout", "/merch/checkout"];
  const externalSchemes = ["http:", "https:", "mailto:", "tel:"];

  const authorizeCheckout = () => {
    invoke("prepare_native_stripe_checkout").catch((error) => {
      console.error("Failed to authorize Stripe Checkout:", error);
    });
  };

  document.addEventListener(
    "submit",
    (event) => {
      if (event.defaultPrevented || !event.isTrusted || window.top !== window) return;
      const form = event.target;
      const target = form instanceof HTMLFormElement ? new URL(form.action, window.location.href) : null;
      if (!target || target.origin !== appOrigin || !checkoutForms.includes(target.pathname)) return;
      if (String(form.method).toLowerCase() !== "post") return;
      const submitter = event.submitter;
      if (submitter && submitter.name === "intent" && submitter.value === "pay") authorizeCheckout();
      // The submission itself goes ahead untouched.
    },
    true,
  );

  const handleAnchor = (event, button) => {
    if (event.defaultPrevented || !event.isTrusted || event.button !== button) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor) return;
    const target = new URL(anchor.href, window.location.href);
    if (target.origin === appOrigin) {
      if (target.pathname === "/payments/checkout") authorizeCheckout();
      return;
    }
    if (!externalSchemes.includes(target.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: target.href }).catch((error) => {
      console.error("Failed to open external link:", error);
    });
  };

  document.addEventListener("click", (event) => handleAnchor(event, 0), true);
  document.addEventListener("auxclick", (event) => handleAnchor(event, 1), true);
})();
