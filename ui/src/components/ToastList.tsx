import { createContext, useContext, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { notificationsStore } from "../state/notifications";
import { useFocusSuccessor } from "./focus";
import { Toast } from "./Toast";

// The layout's place for the toasts, once it is drawn.
const DockContext = createContext<(dock: HTMLElement | null) => void>(() => undefined);

/**
 * Where the toasts are drawn inside the layout: the foot of the sidebar, below
 * the screens' links, where no control lies on any screen. It scrolls when
 * the toasts are taller than it.
 */
export function ToastDock() {
  const setDock = useContext(DockContext);
  return <div ref={setDock} className="toast-dock" />;
}

/**
 * Draws its children and, above everything, the notifications of the store,
 * in one live region that is there before the first notification arrives: in
 * the layout's dock when there is one, else in the window's bottom start corner.
 */
export function ToastList({ children }: { children?: ReactNode }) {
  const notifications = notificationsStore((s) => s.notifications);
  const removeNotification = notificationsStore((s) => s.removeNotification);
  const keepFocus = useFocusSuccessor();
  const region = useRef<HTMLDivElement>(null);
  const [dock, setDock] = useState<HTMLElement | null>(null);

  // The newest toast, at the bottom, is the one in sight when the dock scrolls.
  const newest = notifications.at(-1)?.id;
  useLayoutEffect(() => {
    if (dock && newest) dock.scrollTop = dock.scrollHeight;
  }, [dock, newest]);

  // Focus inside a toast that goes moves to the next toast's button, or the previous one's.
  const dismiss = (id: string) => {
    const active = document.activeElement;
    const buttons = [...(region.current?.querySelectorAll<HTMLElement>("[data-toast-dismiss]") ?? [])];
    const at = buttons.findIndex((button) => button.closest("[role=status]")?.contains(active));
    removeNotification(id);
    if (at >= 0) keepFocus(active, () => [buttons[at + 1], buttons[at - 1]]);
  };

  const list = (
    <div ref={region} aria-live="polite" className={dock ? "toast-list" : "toast-list toast-list-free"}>
      {notifications.map((n) => (
        <Toast key={n.id} {...n} onDismiss={() => dismiss(n.id)} />
      ))}
    </div>
  );
  return (
    <DockContext.Provider value={setDock}>
      {children}
      {dock ? createPortal(list, dock) : list}
    </DockContext.Provider>
  );
}
