import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Subscription } from "../../bridge/types";
import { notificationsStore } from "../../state/notifications";
import { deferred, server, subscription } from "../../testing/fixtures";
import { installFakeHost, type FakeHost } from "../../testing/fakeHost";
import { flush, inactive, renderScreen } from "../../testing/render";
import { resetStores } from "../../testing/stores";
import { fieldId } from "./TextField";
import { SubscriptionsScreen } from "./SubscriptionsScreen";

let host: FakeHost;
let stored: Subscription[];
const card = (name: string) => within(screen.getByText(name).closest<HTMLElement>(".rounded-2")!);
const toasts = () => notificationsStore.getState().notifications.map((n) => [n.severity, n.message]);

function installCore(subscriptions: Subscription[]) {
  stored = subscriptions;
  host = installFakeHost({
    list_subscriptions: () => stored,
    list_servers: [server("s1", { subscription_id: "one" }), server("s2", { subscription_id: "two" }), server("s3", { subscription_id: "two" })],
    delete_subscription: ({ id }) => {
      stored = stored.filter((s) => s.id !== id);
      return null;
    },
    fetch_subscription: [],
  });
}

describe("SubscriptionsScreen cards", () => {
  beforeEach(() => resetStores());
  afterEach(() => {
    host?.uninstall();
    vi.useRealTimers();
  });

  it("shows the empty state without subscriptions", async () => {
    installCore([]);
    await renderScreen(<SubscriptionsScreen />);
    expect(screen.getByText("No subscriptions yet")).toBeInTheDocument();
    expect(screen.getByText("Add a subscription URL to automatically import servers")).toBeInTheDocument();
  });

  it("shows each address with its query masked, cut after 50 characters, the whole masked one as tooltip", async () => {
    const long = "https://feeds.example.com/api/v1/client/subscribe?token=0123456789abcdef";
    const fifty = `https://feeds.example.com/${"sub/".repeat(6)}`;
    installCore([
      subscription("one", { name: "Long", url: long }),
      subscription("two", { name: "Fifty", url: fifty }),
      subscription("three", { name: "Secret user", url: "https://me:pw@feeds.example.com/s" }),
    ]);
    await renderScreen(<SubscriptionsScreen />);
    const masked = "https://feeds.example.com/api/v1/client/subscribe?***";
    const shownLong = card("Long").getByTitle(masked);
    expect(shownLong.textContent).toBe(`${masked.slice(0, 50)}...`);
    expect(card("Fifty").getByTitle(fifty).textContent).toBe(fifty);
    expect(card("Secret user").getByText("https://***@feeds.example.com/s")).toBeInTheDocument();
    expect(document.body.textContent).not.toContain("0123456789abcdef");
    expect(document.body.textContent).not.toContain("me:pw");
  });

  it("counts servers in the plural form and shows the last update only for fetched ones", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-08-06T12:00:00Z"), toFake: ["Date", "setInterval", "clearInterval"] });
    installCore([
      subscription("one", { name: "One", format: "base64", last_updated: "2026-08-06T10:59:00Z" }),
      subscription("two", { name: "Two", format: "sip008", last_updated: "2026-08-06T11:59:30Z" }),
      subscription("zero", { name: "Zero" }),
    ]);
    await renderScreen(<SubscriptionsScreen />);
    expect(card("One").getByText("1 server")).toBeInTheDocument();
    expect(card("Two").getByText("2 servers")).toBeInTheDocument();
    expect(card("Zero").getByText("0 servers")).toBeInTheDocument();
    expect(card("One").getByText("base64")).toBeInTheDocument();
    expect(card("One").getByText("Last updated: 1 h. 1 min. ago")).toBeInTheDocument();
    expect(card("Two").getByText("Last updated: just now")).toBeInTheDocument();
    expect(card("Zero").queryByText(/Last updated/)).toBeNull();
    act(() => void vi.advanceTimersByTime(30_000));
    expect(card("Two").getByText("Last updated: 1 min. ago")).toBeInTheDocument();
  });

  it("refreshes one card, re-reading both lists, and shows a failed refresh", async () => {
    installCore([subscription("one", { name: "One" }), subscription("two", { name: "Two" })]);
    const first = deferred();
    host.on("fetch_subscription", ({ id }) => (id === "one" ? first.promise : []));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await renderScreen(<SubscriptionsScreen />);
    fireEvent.click(card("One").getByRole("button", { name: "Refresh: One" }));
    await flush();
    expect(card("One").getByRole("button", { name: "Refresh: One" })).toHaveTextContent("...");
    expect(inactive(card("One").getByRole("button", { name: "Refresh: One" }))).toBe(true);
    fireEvent.click(card("One").getByRole("button", { name: "Refresh: One" }));
    fireEvent.click(card("Two").getByRole("button", { name: "Refresh: Two" }));
    await flush();
    expect(inactive(card("One").getByRole("button", { name: "Refresh: One" }))).toBe(true);
    expect(toasts()).toEqual([["info", "Servers updated"]]);
    first.reject("HTTP 403");
    await flush();
    expect(inactive(card("One").getByRole("button", { name: "Refresh: One" }))).toBe(false);
    expect(toasts()).toEqual([
      ["info", "Servers updated"],
      ["error", "HTTP 403"],
    ]);
    expect(host.commands("fetch_subscription")).toEqual([{ id: "one" }, { id: "two" }]);
  });

  it("confirms a delete inline on one card at a time and re-reads the servers after it", async () => {
    installCore([subscription("one", { name: "One" }), subscription("two", { name: "Two" })]);
    await renderScreen(<SubscriptionsScreen />);
    fireEvent.click(card("One").getByRole("button", { name: "Delete: One" }));
    fireEvent.click(card("Two").getByRole("button", { name: "Delete: Two" }));
    expect(screen.queryByText('Delete "\u2068One\u2069"?')).toBeNull();
    expect(screen.getByText('Delete "\u2068Two\u2069"?')).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByText("Two")).toBeInTheDocument();
    fireEvent.click(card("Two").getByRole("button", { name: "Delete: Two" }));
    const servers = host.commands("list_servers").length;
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await flush();
    expect(host.commands("delete_subscription")).toEqual([{ id: "two" }]);
    expect(screen.queryByText("Two")).toBeNull();
    expect(host.commands("list_servers").length).toBe(servers + 1);
  });
});

describe("AddSubscriptionDialog", () => {
  beforeEach(() => resetStores());
  afterEach(() => host?.uninstall());

  async function openDialog() {
    await renderScreen(<SubscriptionsScreen />);
    fireEvent.click(screen.getByRole("button", { name: "+ Add" }));
    return within(screen.getByRole("dialog"));
  }

  it("derives field ids from labels", () => {
    expect(fieldId("URL")).toBe("url");
    expect(fieldId("Name (optional)")).toBe("name-(optional)");
    expect(fieldId("A  b\tc")).toBe("a-b-c");
  });

  it("sends the trimmed address as name when none is given, then re-lists and closes", async () => {
    installCore([]);
    host.on("add_subscription_with_fetch", ({ url, name }) => {
      const added = subscription("new", { url: url as string, name: name as string });
      stored = [added];
      return added;
    });
    const dialog = await openDialog();
    const add = dialog.getByRole("button", { name: "Add" });
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: "   " } });
    expect(add).toBeDisabled();
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: "  https://feeds.example.com/sub  " } });
    fireEvent.change(dialog.getByLabelText("Name (optional)"), { target: { value: "   " } });
    fireEvent.click(add);
    await flush();
    expect(host.commands("add_subscription_with_fetch")).toEqual([
      { url: "https://feeds.example.com/sub", name: "https://feeds.example.com/sub" },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getAllByText("https://feeds.example.com/sub")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "+ Add" }));
    expect(within(screen.getByRole("dialog")).getByLabelText("URL")).toHaveValue("");
  });

  it("removes what a failed add stored, keeps the fields and the core's text", async () => {
    installCore([subscription("old", { name: "Old", url: "https://feeds.example.com/old" })]);
    host.on("add_subscription_with_fetch", ({ url, name }) => {
      stored = [...stored, subscription("junk", { url: url as string, name: name as string })];
      throw "Subscription download failed: HTTP 404";
    });
    const dialog = await openDialog();
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: "https://feeds.example.com/x" } });
    fireEvent.change(dialog.getByLabelText("Name (optional)"), { target: { value: "Old" } });
    fireEvent.click(dialog.getByRole("button", { name: "Add" }));
    await flush();
    expect(dialog.getByText("Subscription download failed: HTTP 404")).toBeInTheDocument();
    expect(host.commands("delete_subscription")).toEqual([{ id: "junk" }]);
    expect(stored.map((s) => s.id)).toEqual(["old"]);
    expect(dialog.getByLabelText("Name (optional)")).toHaveValue("Old");
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: "" } });
    expect(dialog.getByText("URL is required")).toBeInTheDocument();
    expect(dialog.getByText("Subscription download failed: HTTP 404")).toBeInTheDocument();
  });

  it("refuses an address already stored before asking the core, and shows the core's own refusal", async () => {
    installCore([subscription("old", { name: "Old", url: "https://feeds.example.com/x?token=1" })]);
    host.on("add_subscription_with_fetch", () => {
      throw "A subscription with this URL already exists";
    });
    const dialog = await openDialog();
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: " https://feeds.example.com/x?token=1 " } });
    fireEvent.click(dialog.getByRole("button", { name: "Add" }));
    await flush();
    expect(dialog.getByText("This subscription address is already added")).toBeInTheDocument();
    expect(host.commands("add_subscription_with_fetch")).toEqual([]);

    // Stored meanwhile by another window: the core's refusal shows, and nothing is deleted.
    host.on("list_subscriptions", () => {
      throw "busy";
    });
    fireEvent.click(dialog.getByRole("button", { name: "Add" }));
    await flush();
    expect(dialog.getByText("A subscription with this URL already exists")).toBeInTheDocument();
    expect(host.commands("delete_subscription")).toEqual([]);
  });

  it("masks a name that is its address on the card and in the delete question", async () => {
    const url = "https://me:pw@feeds.example.com/s/abcdefghijkl?token=0123456789abcdef";
    installCore([subscription("one", { name: url, url }), subscription("two", { name: "ftp://x:y@feeds.example.com/?k=v", url: "https://feeds.example.com/b" })]);
    await renderScreen(<SubscriptionsScreen />);
    const shown = screen.getAllByText("https://***@feeds.example.com/s/***?***");
    expect(shown.length).toBeGreaterThan(0);
    expect(screen.getByText("ftp://***@feeds.example.com/?***")).toBeInTheDocument();
    fireEvent.click(card("ftp://***@feeds.example.com/?***").getByRole("button", { name: "Delete: ftp://***@feeds.example.com/?***" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete: https://***@feeds.example.com/s/***?***" }));
    expect(screen.getByText('Delete "\u2068https://***@feeds.example.com/s/***?***\u2069"?')).toBeInTheDocument();
    expect(document.body.textContent).not.toContain("0123456789abcdef");
    expect(document.body.textContent).not.toContain("abcdefghijkl");
    expect(document.body.textContent).not.toContain("me:pw");
    expect(document.body.innerHTML).not.toContain("0123456789abcdef");
  });

  it("deletes nothing when the add failed before storing anything", async () => {
    installCore([subscription("old")]);
    host.on("add_subscription_with_fetch", () => {
      throw "Only http and https addresses can be fetched";
    });
    const dialog = await openDialog();
    fireEvent.change(dialog.getByLabelText("URL"), { target: { value: "ftp://x" } });
    fireEvent.click(dialog.getByRole("button", { name: "Add" }));
    await flush();
    expect(host.commands("delete_subscription")).toEqual([]);
    expect(dialog.getByText("Only http and https addresses can be fetched")).toBeInTheDocument();
  });
});
