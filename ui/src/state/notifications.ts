// The toasts now shown, oldest first, at most five.

import { create } from "zustand";

export type Severity = "info" | "warning" | "error";

export interface Notification {
  id: string;
  severity: Severity;
  message: string;
  actionLabel?: string;
  onAction?: () => void;
}

export type NewNotification = Omit<Notification, "id">;

export const MAX_NOTIFICATIONS = 5;

interface NotificationsState {
  notifications: Notification[];
  /** Adds a toast unless one with the same message and severity is shown. */
  addNotification(notification: NewNotification): void;
  removeNotification(id: string): void;
}

// Grows on every call, also for a notification that is then dropped, so ids
// never repeat within a page load.
let sequence = 0;

export const notificationsStore = create<NotificationsState>()((set, get) => ({
  notifications: [],
  addNotification(notification) {
    const id = `notif-${Date.now()}-${sequence++}`;
    const shown = get().notifications;
    if (shown.some((n) => n.message === notification.message && n.severity === notification.severity)) {
      return;
    }
    set({ notifications: [...shown, { ...notification, id }].slice(-MAX_NOTIFICATIONS) });
  },
  removeNotification(id) {
    set({ notifications: get().notifications.filter((n) => n.id !== id) });
  },
}));

/** Shorthand for code outside components. */
export function notify(severity: Severity, message: string, action?: Pick<Notification, "actionLabel" | "onAction">) {
  notificationsStore.getState().addNotification({ severity, message, ...action });
}
