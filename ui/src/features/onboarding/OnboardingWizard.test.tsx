import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { configStore, defaultConfig } from "../../state/config";
import { installFakeHost, settle, type FakeHost } from "../../testing/fakeHost";
import { serversStore } from "../../state/servers";
import { deferred, server, subscription } from "../../testing/fixtures";
import { flush } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { ONBOARDING_DONE_KEY } from "./onboarding";
import { OnboardingWizard } from "./OnboardingWizard";

let host: FakeHost;
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const caption = () => screen.getByText(/^Step \d of 4$/).textContent;
const portBox = () => screen.getByRole("status").textContent;

describe("OnboardingWizard", () => {
  beforeEach(() => {
    resetStores();
    host = installFakeHost({ check_port_available: true, list_subscriptions: [] });
  });
  afterEach(() => {
    host.uninstall();
    window.localStorage.clear();
  });

  it("walks forward and back, with Back only on the middle steps and Skip only on the second", async () => {
    render(<OnboardingWizard reload={() => {}} />);
    expect(caption()).toBe("Step 1 of 4");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    click("Get Started");
    expect(caption()).toBe("Step 2 of 4");
    expect(screen.getByText("Add Subscription / Add Server Manually")).toBeInTheDocument();
    click("Back");
    expect(caption()).toBe("Step 1 of 4");
    click("Get Started");
    click("Next");
    await flush();
    expect(caption()).toBe("Step 3 of 4");
    expect(screen.queryByRole("button", { name: "Skip" })).toBeNull();
    click("Next");
    expect(caption()).toBe("Step 4 of 4");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    const dots = [...document.querySelectorAll("[data-step]")].map((d) => d.className.match(/w-\d/)?.[0]);
    expect(dots).toEqual(["w-2", "w-2", "w-2", "w-6"]);
  });

  it("Skip leads to the last step, and finishing sets the first-run flag and reloads", () => {
    const reload = vi.fn();
    render(<OnboardingWizard reload={reload} />);
    click("Get Started");
    click("Skip");
    expect(caption()).toBe("Step 4 of 4");
    click("Start Using Tessal");
    expect(window.localStorage.getItem(ONBOARDING_DONE_KEY)).toBe("true");
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("checks the configured port and tells in use, free and not checked apart", async () => {
    configStore.setState({ config: { ...defaultConfig, proxy_port: 2080 } });
    const rows: { answer: () => unknown; text: string }[] = [
      { answer: () => true, text: "Port 2080 is available ✓" },
      { answer: () => false, text: "Port 2080 is in use" },
      {
        answer: () => {
          throw "invalid argument";
        },
        text: "Could not check port 2080",
      },
    ];
    for (const row of rows) {
      host.on("check_port_available", row.answer);
      const { unmount } = render(<OnboardingWizard reload={() => {}} />);
      click("Get Started");
      click("Next");
      await flush();
      expect(portBox(), row.text).toBe(row.text);
      unmount();
    }
    expect(host.commands("check_port_available")).toEqual([{ port: 2080 }, { port: 2080 }, { port: 2080 }]);
  });

  it("outside the host says the port could not be checked", async () => {
    host.uninstall();
    render(<OnboardingWizard reload={() => {}} />);
    click("Get Started");
    click("Next");
    await flush();
    expect(portBox()).toBe("Could not check port 1080");
  });

  it("checks again on every entry to the step and drops the answer of an earlier check", async () => {
    const first = deferred<boolean>();
    host.on("check_port_available", () => first.promise);
    render(<OnboardingWizard reload={() => {}} />);
    click("Get Started");
    click("Next");
    expect(portBox()).toBe("Checking proxy port 1080...");
    click("Back");
    host.on("check_port_available", false);
    click("Next");
    await flush();
    expect(portBox()).toBe("Port 1080 is in use");
    first.resolve(true);
    await flush();
    expect(portBox()).toBe("Port 1080 is in use");
    expect(host.commands("check_port_available")).toHaveLength(2);
  });

  const addSubscription = async () => {
    click("Add Subscription");
    const dialog = within(screen.getByRole("dialog"));
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: "https://feeds.example.com/a" } });
    fireEvent.click(dialog.getByRole("button", { name: "Add" }));
    await act(() => settle(20));
  };

  it("stays on the second step after a subscription is added there, and says what came in", async () => {
    host.on("add_subscription_with_fetch", () => {
      host.emit("subscription-lines-unread", { subscription_id: "new", lines: 3 });
      return subscription("new");
    });
    host.on("list_servers", [server("a", { subscription_id: "new" }), server("b", { subscription_id: "new" }), server("c", { subscription_id: "old" })]);
    render(<OnboardingWizard reload={() => {}} />);
    click("Get Started");
    await addSubscription();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(caption()).toBe("Step 2 of 4");
    // The servers store drives the first-run gate: the wizard counts on its own.
    expect(serversStore.getState().servers).toEqual([]);
    expect(screen.getByRole("status")).toHaveTextContent("Servers imported: 2Lines that could not be read: 3");
  });

  it("says nothing of unread lines when every line was read, also for a feed that brought no server", async () => {
    host.on("add_subscription_with_fetch", () => subscription("new"));
    host.on("list_servers", []);
    render(<OnboardingWizard reload={() => {}} />);
    click("Get Started");
    await addSubscription();
    expect(screen.getByRole("status")).toHaveTextContent(/^Servers imported: 0$/);
  });
});
