import { beforeEach, describe, expect, it } from "vitest";

import { installFakeHost } from "../testing/fakeHost";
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
    expect(host.commands("update_config")).toEqual([{ config: { ...stored, theme: "light" } }]);
    expect(configStore.getState().config).toEqual({ ...stored, theme: "light" });
    host.uninstall();
  });

  it("saves the whole record after a load and keeps the record sent", async () => {
    const host = installFakeHost({ get_config: stored, update_config: null });
    await configStore.getState().loadConfig();
    expect(await saveConfigChange({ theme: "dark" })).toBe(true);
    expect(host.commands("update_config")).toEqual([{ config: { ...stored, theme: "dark" } }]);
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

  it("outside the host loads the defaults silently and fails saves with a browser error", async () => {
    await configStore.getState().loadConfig();
    expect(configStore.getState()).toMatchObject({ config: defaultConfig, error: null, loaded: true });
    expect(await saveConfigChange({ theme: "dark" })).toBe(false);
    expect(configStore.getState().error).toMatch(/^Error: .*desktop host/);
  });
});
