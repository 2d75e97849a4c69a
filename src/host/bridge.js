// The bridge between the page and the desktop host. Every host injects this
// one script before the page's own scripts run; it defines window.__TESSAL__:
//
//   isDesktopHost            true (the page tests for the object itself)
//   invoke(command, args)    a promise of the command's JSON reply; rejects with
//                            the core's error text unchanged; `args` is an
//                            object, or bytes (ArrayBuffer, typed array)
//   listen(event, handler)   a promise of an unlisten function; the handler gets
//                            the event's payload alone
//   app.getVersion()         the application's version
//   autostart.enable() / disable() / isEnabled()
//   opener.openUrl(url)      opens an https address in the default browser
//
// The page can call nothing else of the host, and nothing here emits into the
// core's events. Transports: the WebKitGTK script message handler "tessal",
// WebView2 web messages, or HTTP to the loopback
// test host (window.__TESSAL_HOST__ = {base, token} set before this script).
(function () {
  "use strict";
  if (window.__TESSAL__) return;

  const listeners = new Map(); // event name -> Set of handlers

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers)) {
      try {
        handler(payload);
      } catch (error) {
        console.error("[bridge] listener of " + event + " failed:", error);
      }
    }
  }

  // A reply is the JSON text {"ok": value} or {"error": "text"}.
  function settle(replyText) {
    let reply;
    try {
      reply = typeof replyText === "string" ? JSON.parse(replyText) : replyText;
    } catch (error) {
      throw "malformed reply from the host: " + String(replyText);
    }
    if (reply && Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
    return reply ? reply.ok : null;
  }

  // WebKitGTK: "<id> <message>" to the script message handler; the host
  // answers by calling window.__TESSAL_REPLY__(id, reply), reply being the
  // JSON text as a string.
  function webkitTransport(handler) {
    const pending = new Map();
    let nextId = 1;
    Object.defineProperty(window, "__TESSAL_REPLY__", {
      value: (id, reply) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        try {
          call.resolve(settle(reply));
        } catch (error) {
          call.reject(error);
        }
      },
      enumerable: false,
    });
    return (message) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        handler.postMessage(id + " " + JSON.stringify(message));
      });
  }

  function webview2Transport(webview) {
    const pending = new Map();
    let nextId = 1;
    webview.addEventListener("message", (event) => {
      let data = event.data;
      if (typeof data === "string") {
        try {
          data = JSON.parse(data);
        } catch (error) {
          return;
        }
      }
      if (data && typeof data.event === "string") {
        deliver(data.event, data.payload);
      } else if (data && pending.has(data.id)) {
        const { resolve, reject } = pending.get(data.id);
        pending.delete(data.id);
        try {
          resolve(settle(data.reply));
        } catch (error) {
          reject(error);
        }
      }
    });
    return (message) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        webview.postMessage(JSON.stringify(Object.assign({ id }, message)));
      });
  }

  function httpTransport(config) {
    const base = config.base || "";
    const source = new EventSource(base + "/__tessal/events?token=" + encodeURIComponent(config.token));
    source.onmessage = (event) => {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch (error) {
        return;
      }
      deliver(data.event, data.payload);
    };
    return (message) =>
      fetch(base + "/__tessal/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tessal-Token": config.token },
        body: JSON.stringify(message),
      }).then((response) => response.text().then(settle));
  }

  let send = null;
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessal;
  if (webkit) {
    send = webkitTransport(webkit);
  } else if (window.chrome && window.chrome.webview) {
    send = webview2Transport(window.chrome.webview);
  } else if (window.__TESSAL_HOST__ && window.__TESSAL_HOST__.token) {
    send = httpTransport(window.__TESSAL_HOST__);
  }
  if (!send) return; // an ordinary browser: the page runs without a host

  function callHost(name, args) {
    return send({ kind: "host", name: name, args: args || {} });
  }

  const bridge = {
    isDesktopHost: true,
    invoke(command, args) {
      // Bytes (an ArrayBuffer or a typed array) go as Base64 in place of arguments.
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        let binary = "";
        for (let i = 0; i < view.length; i += 0x8000) binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
        return send({ kind: "invoke", command: String(command), bytes: btoa(binary) });
      }
      const payload = args && typeof args === "object" ? args : {};
      return send({ kind: "invoke", command: String(command), args: payload });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      // A wrapper per call, so the same handler listened twice unlistens once.
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(entry);
      });
    },
    app: Object.freeze({ getVersion: () => callHost("app.version") }),
    autostart: Object.freeze({
      enable: () => callHost("autostart.enable"),
      disable: () => callHost("autostart.disable"),
      isEnabled: () => callHost("autostart.is_enabled"),
    }),
    opener: Object.freeze({ openUrl: (url) => callHost("opener.open_url", { url: String(url) }) }),
  };
  Object.defineProperty(window, "__TESSAL__", { value: Object.freeze(bridge), enumerable: false });
  // Only when the host asked (a measuring run): the page's first contentful
  // paint, reported once. A normal start never sets the flag.
  if (window.__TESSAL_REPORT_PAINT__ === true && typeof PerformanceObserver === "function") {
    const observer = new PerformanceObserver((list) => {
      const paint = list.getEntriesByName("first-contentful-paint")[0];
      if (!paint) return;
      observer.disconnect();
      callHost("bench.first_paint", { start: paint.startTime, origin: performance.timeOrigin }).catch(() => {});
    });
    observer.observe({ type: "paint", buffered: true });
  }
  // Only when the host asked (a measuring run of the Servers screen): the way
  // its figures reach the host. A normal start never sets the object.
  const serversBench = window.__TESSAL_BENCH_SERVERS__;
  if (serversBench && typeof serversBench === "object" && typeof serversBench.rounds === "number") {
    serversBench.report = (figures) => callHost("bench.servers_screen", figures).catch(() => {});
  }
  // Only when the host asked (a measuring run of connect cycles): the way the
  // page tells the host how far the cycles got. A normal start never sets it.
  const cyclesBench = window.__TESSAL_BENCH_CYCLES__;
  if (cyclesBench && typeof cyclesBench === "object" && typeof cyclesBench.cycles === "number") {
    cyclesBench.report = (progress) => callHost("bench.cycles", progress).catch(() => {});
  }
  // The hosts deliver events by calling this (WebKitGTK through evaluated script).
  Object.defineProperty(window, "__TESSAL_DELIVER__", { value: deliver, enumerable: false });
})();
