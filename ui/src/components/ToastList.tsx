import type { ReactNode } from "react";

import { notificationsStore } from "../state/notifications";
import { Toast } from "./Toast";

/** Draws its children and, above everything, the notifications of the store. */
export function ToastList({ children }: { children?: ReactNode }) {
  const notifications = notificationsStore((s) => s.notifications);
  const removeNotification = notificationsStore((s) => s.removeNotification);
  return (
    <>
      {children}
      <div className="fixed right-4 top-4 z-[60] flex max-w-sm flex-col gap-2">
        {notifications.map((n) => (
          <Toast key={n.id} {...n} onDismiss={() => removeNotification(n.id)} />
        ))}
      </div>
    </>
  );
}
