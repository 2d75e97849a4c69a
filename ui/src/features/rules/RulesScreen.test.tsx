import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { PresetRuleset, RoutingRule } from "../../bridge/types";
import { configStore, defaultConfig } from "../../state/config";
import { connectionStore } from "../../state/connection";
import { notificationsStore } from "../../state/notifications";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { flush, renderScreen } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { RulesScreen } from "./RulesScreen";

let host: FakeHost;
let rules: RoutingRule[];
let mode: "global" | "rules" | "direct";

const presets: PresetRuleset[] = [
  {
    id: "block-ads",
    name: "Block ads",
    description: "Ad networks",
    rules: [{ id: "ads", name: "Ads", enabled: true, action: "block", conditions: [{ type: "domain_keyword", value: "adservice" }] }],
  },
  { id: "bypass-lan", name: "Bypass LAN", description: "Local networks", rules: [] },
];
const rule = (id: string, change: Partial<RoutingRule> = {}): RoutingRule => ({
  id,
  name: `Rule ${id}`,
  enabled: true,
  action: "direct",
  conditions: [{ type: "domain_suffix", value: ".cn" }],
  ...change,
});

function installCore(stored: RoutingRule[], routingMode: typeof mode = "rules") {
  rules = stored;
  mode = routingMode;
  host = installFakeHost({
    list_routing_rules: () => rules,
    get_preset_rulesets: presets,
    get_config: () => ({ ...defaultConfig, routing_mode: mode }),
    add_routing_rule: ({ rule: r }) => {
      rules = [...rules, r as RoutingRule];
      return null;
    },
    update_routing_rule: ({ rule: r }) => {
      const next = r as RoutingRule;
      rules = rules.map((x) => (x.id === next.id ? next : x));
      return null;
    },
    delete_routing_rule: ({ id }) => {
      rules = rules.filter((x) => x.id !== id);
      return null;
    },
    activate_preset: ({ presetId }) => {
      rules = [...rules, rule(`${presetId}-1`, { preset_id: presetId as string })];
      mode = "rules";
      return null;
    },
    deactivate_preset: ({ presetId }) => {
      rules = rules.filter((x) => x.preset_id !== presetId);
      return null;
    },
    reload_config: null,
  });
  configStore.setState({ config: { ...defaultConfig, routing_mode: routingMode }, loaded: true });
}

const messages = () => notificationsStore.getState().notifications.map((n) => `${n.severity}: ${n.message}`);
const ruleCard = (id: string) => within(document.querySelector<HTMLElement>(`[data-rule-id="${id}"]`)!);
const presetSwitch = (name: string) => screen.getByRole("switch", { name });
const connect = () => act(() => connectionStore.setState({ connectionState: "Connected" }));

describe("RulesScreen lists", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it("shows presets, rules with chips and badges, and the preset name or id on preset rules", async () => {
    installCore([
      rule("mine", { conditions: [{ type: "domain_suffix", value: ".cn" }, { type: "ip_cidr", value: "10.0.0.0/8" }] }),
      rule("p1", { preset_id: "block-ads", action: "block" }),
      rule("p2", { preset_id: "gone-preset", action: "odd", enabled: false, name: "" }),
    ]);
    await renderScreen(<RulesScreen />);
    expect(screen.getByText("Presets")).toBeInTheDocument();
    expect(presetSwitch("Block ads")).toHaveAttribute("aria-checked", "true");
    expect(presetSwitch("Bypass LAN")).toHaveAttribute("aria-checked", "false");
    expect(screen.getAllByRole("tooltip")[0]).toHaveTextContent("Preset rules:AdsBlockdomain_keyword: adservice");
    expect([...document.querySelectorAll('[data-rule-id="mine"] .cond-chip')].map((c) => c.textContent)).toEqual([
      "domain_suffix:.cn",
      "ip_cidr:10.0.0.0/8",
    ]);
    expect(ruleCard("p1").getByText("Preset — \u2068Block ads\u2069")).toBeInTheDocument();
    expect(ruleCard("p1").queryByRole("button", { name: "Edit Rule: Rule p1" })).toBeNull();
    expect(ruleCard("p2").getByText("Preset — \u2068gone-preset\u2069")).toBeInTheDocument();
    expect(ruleCard("p2").getByText("p2")).toBeInTheDocument();
    expect(ruleCard("p2").getByText("odd").className).toBe("action-tag");
    expect(ruleCard("p1").getByText("Block").className).toBe("action-tag action-block");
  });

  it("without presets hides their section, and without rules says so", async () => {
    installCore([]);
    host.on("get_preset_rulesets", []);
    await renderScreen(<RulesScreen />);
    expect(screen.queryByText("Presets")).toBeNull();
    expect(screen.getByText("No rules configured. Add a rule or apply a preset.")).toBeInTheDocument();
  });

  it("outside rules mode disables every switch while editing and deleting still work", async () => {
    installCore([rule("mine")], "global");
    await renderScreen(<RulesScreen />);
    for (const toggle of screen.getAllByRole("switch")) expect(toggle).toBeDisabled();
    expect(ruleCard("mine").getByRole("button", { name: "Edit Rule: Rule mine" })).toBeEnabled();
    act(() => configStore.setState({ config: { ...defaultConfig, routing_mode: "rules" } }));
    for (const toggle of screen.getAllByRole("switch")) expect(toggle).toBeEnabled();
  });
});

describe("RuleEditor", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  async function openAdd() {
    await renderScreen(<RulesScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Add Rule" }));
    return within(screen.getByRole("dialog"));
  }

  it("refuses an empty value with a warning and sends nothing", async () => {
    installCore([]);
    const editor = await openAdd();
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: "   " } });
    fireEvent.click(editor.getByRole("button", { name: "Save" }));
    await flush();
    expect(messages()).toEqual(["warning: Rule must have at least one condition"]);
    expect(editor.getByLabelText("Conditions 1")).toHaveAttribute("aria-invalid", "true");
    expect(host.commands("add_routing_rule")).toEqual([]);
  });

  it("refuses values that do not fit their type, with the reason beside each field", async () => {
    installCore([]);
    const editor = await openAdd();
    fireEvent.click(editor.getByRole("button", { name: "+ Add Condition" }));
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: "https://example.com" } });
    fireEvent.change(editor.getByLabelText("Conditions 2"), { target: { value: "10.0.0.0/33" } });
    fireEvent.click(within(editor.getByLabelText("Conditions 2").closest("[data-condition]") as HTMLElement).getByRole("button", { name: /Domain Suffix/ }));
    fireEvent.click(screen.getByRole("option", { name: "IP CIDR" }));
    expect(editor.queryByText(/Enter /)).toBeNull();
    fireEvent.click(editor.getByRole("button", { name: "Save" }));
    await flush();
    expect(editor.getByText("Enter a domain or a suffix starting with a dot, such as .example.com")).toBeInTheDocument();
    expect(editor.getByText("Enter an IP address or a CIDR range, such as 10.0.0.0/8")).toBeInTheDocument();
    expect(host.commands("add_routing_rule")).toEqual([]);
    expect(messages()).toEqual([]);
    fireEvent.change(editor.getByLabelText("Conditions 2"), { target: { value: "10.0.0.0/8" } });
    expect(editor.queryByText(/CIDR range/)).toBeNull();
  });

  it("adds a new disabled rule with trimmed values, without a reload while connected", async () => {
    installCore([]);
    const editor = await openAdd();
    connect();
    expect(editor.getByRole("button", { name: "Remove" })).toBeDisabled();
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: "  .example.com " } });
    fireEvent.click(editor.getByRole("button", { name: "Save" }));
    await flush();
    const [{ rule: added }] = host.commands("add_routing_rule") as { rule: RoutingRule }[];
    expect(added).toMatchObject({ name: "", enabled: false, action: "proxy", conditions: [{ type: "domain_suffix", value: ".example.com" }] });
    expect(added.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(messages()).toEqual(["info: Rule saved"]);
    expect(host.commands("reload_config")).toEqual([]);
  });

  it("edits a copy: cancelling leaves the rule, saving replaces it and reloads while connected", async () => {
    installCore([rule("mine", { enabled: false })]);
    await renderScreen(<RulesScreen />);
    connect();
    fireEvent.click(ruleCard("mine").getByRole("button", { name: "Edit Rule: Rule mine" }));
    let editor = within(screen.getByRole("dialog"));
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: ".ru" } });
    fireEvent.click(editor.getByRole("button", { name: "Cancel" }));
    expect(document.querySelector('[data-rule-id="mine"] .cond-chip')).toHaveTextContent("domain_suffix:.cn");
    fireEvent.click(ruleCard("mine").getByRole("button", { name: "Edit Rule: Rule mine" }));
    editor = within(screen.getByRole("dialog"));
    expect(editor.getByText("Edit Rule")).toBeInTheDocument();
    expect(editor.getByLabelText("Conditions 1")).toHaveValue(".cn");
    fireEvent.click(editor.getByRole("button", { name: /Domain Suffix/ }));
    fireEvent.click(screen.getByRole("option", { name: "Domain Keyword" }));
    fireEvent.change(editor.getByLabelText("Rule Name"), { target: { value: "Renamed" } });
    fireEvent.click(editor.getByRole("button", { name: "Save" }));
    await flush();
    expect(host.commands("update_routing_rule")).toEqual([
      { rule: { ...rule("mine", { enabled: false }), name: "Renamed", conditions: [{ type: "domain_keyword", value: ".cn" }] } },
    ]);
    expect(host.commands("reload_config")).toHaveLength(1);
    expect(messages()).toEqual(["info: Rule saved", "info: Configuration reloaded successfully."]);
  });

  it("keeps the editor open and shows the core's refusal", async () => {
    installCore([]);
    host.on("add_routing_rule", () => {
      throw "Rule with id 'x' already exists";
    });
    const editor = await openAdd();
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: "cn" } });
    fireEvent.click(editor.getByRole("button", { name: "Save" }));
    await flush();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(messages()).toEqual(["error: Rule with id 'x' already exists"]);
  });
});

describe("RulesScreen switches and deletes", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  it("switches a rule, naming it as stored, and reloads while connected", async () => {
    installCore([rule("nameless", { name: "", enabled: false })]);
    await renderScreen(<RulesScreen />);
    connect();
    fireEvent.click(screen.getByRole("switch", { name: "nameless" }));
    await flush();
    expect(host.commands("update_routing_rule")).toEqual([{ rule: rule("nameless", { name: "", enabled: true }) }]);
    expect(screen.getByRole("switch", { name: "nameless" })).toHaveAttribute("aria-checked", "true");
    expect(messages()).toEqual(["info: Rule  Enabled", "info: Configuration reloaded successfully."]);
  });

  it("deletes after the confirmation, reloading only for an enabled rule", async () => {
    installCore([rule("off", { enabled: false, name: "" }), rule("on")]);
    await renderScreen(<RulesScreen />);
    connect();
    fireEvent.click(ruleCard("off").getByRole("button", { name: "Delete Rule: off" }));
    expect(screen.getByText("Delete this rule?")).toBeInTheDocument();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Cancel" }));
    expect(host.commands("delete_routing_rule")).toEqual([]);
    fireEvent.click(ruleCard("off").getByRole("button", { name: "Delete Rule: off" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete Rule" }));
    await flush();
    expect(messages()).toEqual(['info: Rule "\u2068off\u2069" deleted']);
    expect(host.commands("reload_config")).toEqual([]);
    fireEvent.click(ruleCard("on").getByRole("button", { name: "Delete Rule: Rule on" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete Rule" }));
    await flush();
    expect(host.commands("reload_config")).toHaveLength(1);
    expect(screen.getByText("No rules configured. Add a rule or apply a preset.")).toBeInTheDocument();
  });

  it("turns a preset on, re-reading the settings, and off again, reloading each time while connected", async () => {
    installCore([]);
    await renderScreen(<RulesScreen />);
    connect();
    const loads = host.commands("get_config").length;
    fireEvent.click(presetSwitch("Bypass LAN"));
    await flush();
    expect(host.commands("activate_preset")).toEqual([{ presetId: "bypass-lan" }]);
    expect(host.commands("get_config").length).toBe(loads + 1);
    expect(presetSwitch("Bypass LAN")).toHaveAttribute("aria-checked", "true");
    fireEvent.click(presetSwitch("Bypass LAN"));
    await flush();
    expect(host.commands("deactivate_preset")).toEqual([{ presetId: "bypass-lan" }]);
    expect(host.commands("get_config").length).toBe(loads + 1);
    expect(messages()).toEqual([
      'info: Preset "\u2068Bypass LAN\u2069" enabled',
      "info: Configuration reloaded successfully.",
      'info: Preset "\u2068Bypass LAN\u2069" disabled',
    ]);
    expect(host.commands("reload_config")).toHaveLength(2);
  });
});
