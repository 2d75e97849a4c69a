import { beforeEach, describe, expect, it } from "vitest";

import { installFakeHost } from "../testing/fakeHost";
import { deferred } from "../testing/fixtures";
import { resetStores } from "../testing/stores";
import { configStore, defaultConfig, NOT_LOADED_ERROR, saveConfigChange } from "./config";

const stored = { ...defaultConfig, language: "ru", proxy_port: 2080, last_server_id: "s1" };

describe("configStore", () => {
  beforeEach(() => resetStores());

  it("loads the record and keeps loading and error bookkeeping", async () => {
    const host = installFakeHost({ get_config: stored });
    const pending = configStore.getState().loadConfig();
    expect(configStore.getState().loading).toBe(true);
    await pending;
    expect(configStore.getState()).toMatchObject({ config: stored, loading: false, error: null, loaded: true });
    host.uninstall();
  });

  it("keeps the old record and the core's text when a load fails", async () => {
    const host = installFakeHost({
      get_config: () => {
        throw "reading config.json: permission denied";
      },
    });
    await configStore.getState().loadConfig();
    expect(configStore.getState()).toMatchObject({
      config: defaultConfig,
      loading: false,
      loaded: false,
      error: "reading config.json: permission denied",
    });
    host.uninstall();
  });

  it("never saves while the settings cannot be read, so the page's defaults cannot overwrite the file", async () => {
    const host = installFakeHost({
      get_config: () => {
        throw "reading config.json: busy";
      },
      update_config: null,
    });
    await configStore.getState().loadConfig();
    expect(await saveConfigChange({ theme: "light" })).toBe(false);
    expect(host.commands("get_config")).toHaveLength(2);
    expect(host.commands("update_config")).toEqual([]);
    expect(configStore.getState()).toMatchObject({
      config: defaultConfig,
      error: `${NOT_LOADED_ERROR} reading config.json: busy`,
    });
    host.uninstall();
  });

  it("before a first load, saves the caller's change on top of the stored record", async () => {
    const host = installFakeHost({ get_config: stored, update_config: null });
    expect(await saveConfigChange({ theme: "light" })).toBe(true);
    expect(host.commands("update_config")).toEqual([{ config: { ...stored, theme: "light" }, keys: ["theme"] }]);
    expect(configStore.getState().config).toEqual({ ...stored, theme: "light" });
    host.uninstall();
  });

  it("saves only the settings changed after a load, so hand edits of the others stay, and keeps the record sent", async () => {
    const urls = ["https://one.example/"];
    const host = installFakeHost({ get_config: { ...stored, leak_check_urls: urls }, update_config: null });
    await configStore.getState().loadConfig();
    expect(await saveConfigChange({ theme: "dark" })).toBe(true);
    expect(await saveConfigChange({ leak_check_urls: [...urls], dns_hijack: true })).toBe(true);
    expect(await saveConfigChange({ theme: "dark" })).toBe(true);
    expect(host.commands("update_config")).toEqual([
      { config: { ...stored, leak_check_urls: urls, theme: "dark" }, keys: ["theme"] },
      { config: { ...stored, leak_check_urls: urls, theme: "dark", dns_hijack: true }, keys: ["dns_hijack"] },
      { config: { ...stored, leak_check_urls: urls, theme: "dark", dns_hijack: true }, keys: [] },
    ]);
    expect(configStore.getState().config.theme).toBe("dark");
    host.uninstall();
  });

  it("keeps the old record when a save fails", async () => {
    const host = installFakeHost({
      get_config: stored,
      update_config: () => {
        throw "config lock poisoned: x";
      },
    });
    await configStore.getState().loadConfig();
    expect(await saveConfigChange({ theme: "dark" })).toBe(false);
    expect(configStore.getState()).toMatchObject({ config: stored, error: "config lock poisoned: x", loading: false });
    host.uninstall();
  });

  it("runs overlapping saves one after another, each on the record the one before left", async () => {
    const replies = [deferred<null>(), deferred<null>(), deferred<null>()];
    let call = 0;
    const host = installFakeHost({ get_config: stored, update_config: () => replies[call++].promise });
    await configStore.getState().loadConfig();
    const first = saveConfigChange({ tun_mode: false });
    const second = saveConfigChange({ dns_hijack: true });
    const third = saveConfigChange({ theme: "light" });
    await Promise.resolve();
    expect(host.commands("update_config")).toHaveLength(1);
    replies[0].resolve(null);
    expect(await first).toBe(true);
    // The second is refused: the third still goes, on what the first stored.
    replies[1].reject("disk full");
    expect(await second).toBe(false);
    await Promise.resolve();
    replies[2].resolve(null);
    expect(await third).toBe(true);
    expect(host.commands("update_config").map((a) => a.config)).toEqual([
      { ...stored, tun_mode: false },
      { ...stored, tun_mode: false, dns_hijack: true },
      { ...stored, tun_mode: false, theme: "light" },
    ]);
    expect(configStore.getState().config).toEqual({ ...stored, tun_mode: false, theme: "light" });
    host.uninstall();
  });

  it("outside the host loads the defaults silently and fails saves with a browser error", async () => {
    await configStore.getState().loadConfig();
    expect(configStore.getState()).toMatchObject({ config: defaultConfig, error: null, loaded: true });
    expect(await saveConfigChange({ theme: "dark" })).toBe(false);
    expect(configStore.getState().error).toMatch(/^Error: .*desktop host/);
  });
});
