import { useRef, type ReactNode } from "react";

import { notificationsStore } from "../state/notifications";
import { useFocusSuccessor } from "./focus";
import { Toast } from "./Toast";

/**
 * Draws its children and, above everything, the notifications of the store,
 * in one live region that is there before the first notification arrives.
 * The region sits below the status bar, so that no toast covers its buttons.
 */
export function ToastList({ children }: { children?: ReactNode }) {
  const notifications = notificationsStore((s) => s.notifications);
  const removeNotification = notificationsStore((s) => s.removeNotification);
  const keepFocus = useFocusSuccessor();
  const region = useRef<HTMLDivElement>(null);

  // Focus inside a toast that goes moves to the next toast's button, or the previous one's.
  const dismiss = (id: string) => {
    const active = document.activeElement;
    const buttons = [...(region.current?.querySelectorAll<HTMLElement>("[data-toast-dismiss]") ?? [])];
    const at = buttons.findIndex((button) => button.closest("[role=status]")?.contains(active));
    removeNotification(id);
    if (at >= 0) keepFocus(active, () => [buttons[at + 1], buttons[at - 1]]);
  };

  return (
    <>
      {children}
      <div ref={region} aria-live="polite" className="fixed end-4 top-12 z-[60] flex max-w-[min(24rem,calc(100vw-2rem))] flex-col gap-2">
        {notifications.map((n) => (
          <Toast key={n.id} {...n} onDismiss={() => dismiss(n.id)} />
        ))}
      </div>
    </>
  );
}
