// The host's own small page: shows that the bridge works (a command round
// trip, the events the core sends) until the interface is built.
const bridge = window.__TESSAL__;

function element(tag, attributes = {}, text = "") {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text) node.textContent = text;
  return node;
}

const root = document.getElementById("root");
const main = element("main");
main.append(
  element("h1", {}, "Tessal"),
  element("p", { class: "muted", id: "host" }, bridge ? "Desktop host" : "No desktop host: open Tessal itself"),
  element("button", { id: "read-config", type: "button" }, "Read settings"),
  element("pre", { id: "reply" }),
  element("h2", {}, "Events"),
  element("pre", { id: "events" }),
);
root.append(main);

const reply = document.getElementById("reply");
document.getElementById("read-config").addEventListener("click", async () => {
  if (!bridge) return;
  try {
    reply.textContent = JSON.stringify(await bridge.invoke("get_config"), null, 2);
  } catch (error) {
    reply.textContent = String(error);
  }
});

if (bridge) {
  const log = document.getElementById("events");
  for (const name of ["connection-state-changed", "traffic-stats", "tray-action", "upstream-status-changed"]) {
    bridge.listen(name, (payload) => {
      log.textContent += `${name} ${JSON.stringify(payload)}\n`;
    });
  }
  bridge.app.getVersion().then((version) => {
    document.getElementById("host").textContent = `Desktop host, version ${version}`;
  });
}
