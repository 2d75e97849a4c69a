import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { notificationsStore } from "../state/notifications";
import { resetStores } from "../testing/stores";
import { Button } from "./Button";
import { ConfirmDialog } from "./ConfirmDialog";
import { neighbours } from "./focus";
import { Modal } from "./Modal";
import { OptionPicker } from "./OptionPicker";
import { SettingRow, ToggleRow } from "./SettingRows";
import { Toast } from "./Toast";
import { ToastList } from "./ToastList";

describe("Toast", () => {
  beforeEach(() => {
    resetStores();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("is removed after its severity's lifetime plus the slide-out", () => {
    const rows = [
      { severity: "info", removedAt: 5300 },
      { severity: "warning", removedAt: 10300 },
      { severity: "error", removedAt: 10300 },
      { severity: "odd", removedAt: 5300 },
    ];
    for (const row of rows) {
      const onDismiss = vi.fn();
      const { unmount } = render(<Toast id="t" severity={row.severity} message="m" onDismiss={onDismiss} />);
      act(() => void vi.advanceTimersByTime(row.removedAt - 1));
      expect(onDismiss, row.severity).not.toHaveBeenCalled();
      act(() => void vi.advanceTimersByTime(1));
      expect(onDismiss, row.severity).toHaveBeenCalledTimes(1);
      unmount();
    }
  });

  it("slides in on the next frame, and the dismiss button removes it 300 ms later", () => {
    const onDismiss = vi.fn();
    render(<Toast id="t" severity="info" message="m" onDismiss={onDismiss} />);
    const toast = screen.getByRole("status");
    expect(toast.className).toContain("opacity-0");
    act(() => void vi.advanceTimersByTime(20));
    expect(toast.className).toContain("opacity-100");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(toast.className).toContain("opacity-0");
    act(() => void vi.advanceTimersByTime(300));
    expect(onDismiss).toHaveBeenCalledTimes(1);
    act(() => void vi.advanceTimersByTime(20000));
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it("draws the action only with both label and handler, and the action does not dismiss", () => {
    const onAction = vi.fn();
    const onDismiss = vi.fn();
    const { rerender } = render(<Toast id="t" severity="warning" message="m" actionLabel="Servers" onDismiss={onDismiss} />);
    expect(screen.queryByRole("button", { name: "Servers" })).toBeNull();
    rerender(<Toast id="t" severity="warning" message="m" actionLabel="Servers" onAction={onAction} onDismiss={onDismiss} />);
    fireEvent.click(screen.getByRole("button", { name: "Servers" }));
    act(() => void vi.advanceTimersByTime(1000));
    expect(onAction).toHaveBeenCalledTimes(1);
    expect(onDismiss).not.toHaveBeenCalled();
  });

  it("the list shows the store's notifications and removes each when it expires", () => {
    render(<ToastList />);
    act(() => notificationsStore.getState().addNotification({ severity: "info", message: "Saved" }));
    expect(screen.getByRole("status")).toHaveTextContent("Saved");
    act(() => void vi.advanceTimersByTime(5300));
    expect(notificationsStore.getState().notifications).toEqual([]);
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("shared controls", () => {
  it("a disabled Button does not call its click handler", () => {
    const onClick = vi.fn();
    render(
      <Button disabled onClick={onClick} variant="danger" size="sm" className="extra">
        Delete
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Delete" });
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button.className).toMatch(/bg-danger.*text-xs.*extra$/);
    expect(button).toHaveAttribute("type", "button");
  });

  it("a ToggleRow shows what checked says and reports the inverse", () => {
    const onChange = vi.fn();
    render(<ToggleRow label="TUN Mode" checked={false} onChange={onChange} />);
    const toggle = screen.getByRole("switch");
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(true);
    expect(toggle).toHaveAttribute("aria-checked", "false");
    expect(toggle.className).toBe("tgl");
  });

  it("a ConfirmDialog renders nothing when closed and only calls the handlers", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    const props = { message: "Delete this rule?", confirmLabel: "Delete Rule", cancelLabel: "Cancel", onConfirm, onCancel };
    const { rerender } = render(<ConfirmDialog open={false} {...props} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(<ConfirmDialog open {...props} />);
    const [cancel, confirm] = screen.getAllByRole("button");
    expect([cancel.textContent, confirm.textContent]).toEqual(["Cancel", "Delete Rule"]);
    fireEvent.click(confirm);
    fireEvent.click(cancel);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });
});

describe("OptionPicker", () => {
  const options = [{ value: "light", label: "Light" }, null, { value: "dark", label: "Dark" }];

  function Picker({ onChange }: { onChange: (v: string) => void }) {
    const [value, setValue] = useState("dark");
    return (
      <OptionPicker
        value={value}
        options={options}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
    );
  }

  it("shows the matching label, or the raw value when nothing matches", () => {
    const { rerender } = render(<OptionPicker value="dark" options={options} onChange={() => {}} />);
    expect(screen.getByRole("button")).toHaveTextContent("Dark");
    rerender(<OptionPicker value="sub-42" options={options} onChange={() => {}} />);
    expect(screen.getByRole("button")).toHaveTextContent("sub-42");
  });

  it("opens, marks the current option, reports a pick (also of the current value) and closes", () => {
    const onChange = vi.fn();
    render(<Picker onChange={onChange} />);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Light", "Dark"]);
    expect(screen.getByRole("option", { name: "Dark" })).toHaveAttribute("aria-selected", "true");
    fireEvent.click(screen.getByRole("option", { name: "Dark" }));
    expect(onChange).toHaveBeenLastCalledWith("dark");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByRole("button"));
    fireEvent.click(screen.getByRole("option", { name: "Light" }));
    expect(onChange).toHaveBeenLastCalledWith("light");
    expect(screen.getByRole("button")).toHaveTextContent("Light");
  });

  it("closes without a change on a press outside, and a press opening another picker closes the first", () => {
    const onChange = vi.fn();
    render(
      <>
        <Picker onChange={onChange} />
        <Picker onChange={onChange} />
      </>,
    );
    const [first, second] = screen.getAllByRole("button", { name: /Dark/ });
    fireEvent.click(first);
    expect(screen.getAllByRole("listbox")).toHaveLength(1);
    fireEvent.mouseDown(second);
    fireEvent.click(second);
    expect(screen.getAllByRole("listbox")).toHaveLength(1);
    expect(first).toHaveAttribute("aria-expanded", "false");
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("focus and names", () => {
  // An opener button, and what it opens below it; the opener can be taken away.
  function Opened({ dialog, keepOpener = true }: { dialog: (close: () => void) => React.ReactNode; keepOpener?: boolean }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <nav>
          <a href="/here" className="nav-item active">
            Here
          </a>
        </nav>
        {(keepOpener || !open) && (
          <button type="button" onClick={() => setOpen(true)}>
            Open
          </button>
        )}
        {open && dialog(() => setOpen(false))}
      </>
    );
  }

  it("a dialog takes focus on its first field or first answer, named by its title, and gives it back on close", () => {
    const rows: { dialog: (close: () => void) => React.ReactNode; focused: string; name: string; close: string }[] = [
      {
        dialog: (close) => (
          <Modal title="Add Server" onClose={close}>
            <button type="button">Before the field</button>
            <input aria-label="Link" />
          </Modal>
        ),
        focused: "Link",
        name: "Add Server",
        close: "Close",
      },
      {
        dialog: (close) => (
          <Modal title="Add Rule" onClose={close}>
            <button type="button">Save</button>
          </Modal>
        ),
        focused: "Save",
        name: "Add Rule",
        close: "Close",
      },
      {
        dialog: (close) => <ConfirmDialog open message="Delete this rule?" confirmLabel="Delete Rule" cancelLabel="Cancel" onConfirm={close} onCancel={close} />,
        focused: "Cancel",
        name: "Delete this rule?",
        close: "Delete Rule",
      },
    ];
    for (const row of rows) {
      const { unmount } = render(<Opened dialog={row.dialog} />);
      const opener = screen.getByRole("button", { name: "Open" });
      opener.focus();
      fireEvent.click(opener);
      expect(screen.getByRole("dialog"), row.name).toHaveAccessibleName(row.name);
      expect(document.activeElement, row.name).toHaveAccessibleName(row.focused);
      fireEvent.click(screen.getByRole("button", { name: row.close }));
      expect(screen.queryByRole("dialog"), row.name).toBeNull();
      expect(document.activeElement, row.name).toBe(opener);
      unmount();
    }
  });

  it("a dialog whose opener is gone gives focus to the current screen's link", () => {
    render(
      <Opened
        keepOpener={false}
        dialog={(close) => (
          <Modal title="Add Server" onClose={close}>
            <input aria-label="Link" />
          </Modal>
        )}
      />,
    );
    screen.getByRole("button", { name: "Open" }).focus();
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    expect(document.activeElement).toHaveAccessibleName("Link");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(document.activeElement).toBe(screen.getByRole("link", { name: "Here" }));
  });

  it("an inactive Button keeps focus, says it is unavailable and ignores presses, also as a form's submit", () => {
    const onClick = vi.fn();
    const onSubmit = vi.fn((event: React.FormEvent) => event.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <Button type="submit" inactive onClick={onClick}>
          Adding...
        </Button>
      </form>,
    );
    const button = screen.getByRole("button", { name: "Adding..." });
    button.focus();
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(onSubmit).not.toHaveBeenCalled();
    expect(button).toHaveAttribute("aria-disabled", "true");
    expect(button).toBeEnabled();
    expect(document.activeElement).toBe(button);
  });

  it("a picker is named by its row's label and its choice, focuses the choice on opening, moves by arrows and returns focus on a pick", () => {
    function Theme() {
      const [value, setValue] = useState("dark");
      return (
        <SettingRow label="Theme">
          <OptionPicker
            value={value}
            onChange={setValue}
            options={[
              { value: "system", label: "System" },
              { value: "light", label: "Light" },
              { value: "dark", label: "Dark" },
            ]}
          />
        </SettingRow>
      );
    }
    render(<Theme />);
    const trigger = screen.getByRole("button", { name: "Theme Dark" });
    fireEvent.click(trigger);
    expect(screen.getByRole("listbox")).toHaveAccessibleName("Theme");
    expect(document.activeElement).toBe(screen.getByRole("option", { name: "Dark" }));
    const rows: [string, string][] = [
      ["ArrowDown", "Dark"],
      ["ArrowUp", "Light"],
      ["Home", "System"],
      ["ArrowUp", "System"],
      ["End", "Dark"],
    ];
    for (const [key, focused] of rows) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement, key).toHaveAccessibleName(focused);
    }
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    fireEvent.click(document.activeElement!);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(trigger).toHaveAccessibleName("Theme Light");
  });

  it("a picker without a visible label takes the given name; its list closes once focus moves to another control", () => {
    render(
      <>
        <OptionPicker label="Group" value="all" onChange={() => {}} options={[{ value: "all", label: "All Groups" }]} />
        <button type="button">Elsewhere</button>
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Group All Groups" }));
    expect(screen.getByRole("listbox")).toHaveAccessibleName("Group");
    fireEvent.blur(screen.getByRole("option"), { relatedTarget: null });
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    fireEvent.blur(screen.getByRole("option"), { relatedTarget: screen.getByRole("button", { name: "Elsewhere" }) });
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("notifications go into one live region that is there before the first; an error is read at once", () => {
    vi.useFakeTimers();
    try {
      render(<ToastList />);
      const region = document.querySelector("[aria-live]")!;
      expect(region).toHaveAttribute("aria-live", "polite");
      act(() => {
        notificationsStore.getState().addNotification({ severity: "info", message: "Saved" });
        notificationsStore.getState().addNotification({ severity: "error", message: "Failed" });
      });
      const [saved, failed] = screen.getAllByRole("status");
      expect([region.contains(saved), region.contains(failed)]).toEqual([true, true]);
      expect([saved.getAttribute("aria-live"), failed.getAttribute("aria-live")]).toEqual(["polite", "assertive"]);
      expect(screen.getAllByRole("button", { name: "Dismiss" })).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("dismissing a toast from the keyboard leaves focus on the next toast's button", () => {
    vi.useFakeTimers();
    try {
      resetStores();
      render(<ToastList />);
      act(() => {
        for (const message of ["One", "Two"]) notificationsStore.getState().addNotification({ severity: "info", message });
      });
      const [first, second] = screen.getAllByRole("button", { name: "Dismiss" });
      first.focus();
      fireEvent.click(first);
      act(() => void vi.advanceTimersByTime(300));
      expect(screen.getAllByRole("status")).toHaveLength(1);
      expect(document.activeElement).toBe(second);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("neighbours", () => {
  it("lists the entries after the removed one, then those before it, nearest first", () => {
    const rows: [string[], string, string[]][] = [
      [["a", "b", "c", "d"], "b", ["c", "d", "a"]],
      [["a", "b", "c"], "c", ["b", "a"]],
      [["a"], "a", []],
      [["a", "b"], "gone", []],
    ];
    for (const [ids, id, expected] of rows) expect(neighbours(ids, id), id).toEqual(expected);
  });
});
