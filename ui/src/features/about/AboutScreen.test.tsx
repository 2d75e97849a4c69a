import { screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { i18n } from "../../i18n";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { renderScreen } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { AboutScreen, buildDate } from "./AboutScreen";

let host: FakeHost | undefined;
const info = { version: "0.2.0", branch: "main", commit: "abc", dirty: "false", built: "2026-08-06T22:45:29Z", os: "windows", arch: "x86_64" };

describe("AboutScreen", () => {
  beforeEach(() => resetStores());
  afterEach(() => {
    host?.uninstall();
    host = undefined;
  });

  it("shows the host's version with the build date in brackets", async () => {
    host = installFakeHost({ get_build_info: info });
    await renderScreen(<AboutScreen />);
    expect(screen.getByTestId("version-line").textContent).toBe("Version: 0.2.0 (2026-08-06)");
    expect(screen.getByText(/No ads\. No telemetry\./).textContent).toContain("protocols.\nNo ads.");
  });

  it("leaves out what it could not learn", async () => {
    host = installFakeHost({ get_build_info: { ...info, built: undefined } });
    await renderScreen(<AboutScreen />);
    expect(screen.getByTestId("version-line").textContent).toBe("Version: 0.2.0");
    host.uninstall();
    host = undefined;
    await renderScreen(<AboutScreen />);
    expect(screen.getAllByTestId("version-line")[1].textContent).toBe("Version: ");
  });

  it("reads in Russian when the page does, the figures unchanged", async () => {
    host = installFakeHost({ get_build_info: info });
    await i18n.changeLanguage("ru");
    await renderScreen(<AboutScreen />);
    expect(screen.getByTestId("version-line").textContent).toMatch(/^\S+ 0\.2\.0 \(2026-08-06\)$/);
    expect(screen.queryByText("About Tessal")).toBeNull();
    expect(buildDate("2026-08-06")).toBe("2026-08-06");
  });
});
