// The loading shape the page's record stores share: a flag while a call to
// the core is under way and the last call's error.

import { errorText } from "../bridge/invoke";

export interface Loading {
  loading: boolean;
  error: string | null;
}

/**
 * Runs `work` with `loading` set and the error cleared; a failure becomes the
 * error. Resolves true when `work` succeeded. `loading` is clear again before
 * it resolves.
 */
export async function whileLoading(set: (partial: Partial<Loading>) => void, work: () => Promise<unknown>): Promise<boolean> {
  set({ loading: true, error: null });
  try {
    await work();
    return true;
  } catch (error) {
    set({ error: errorText(error) });
    return false;
  } finally {
    set({ loading: false });
  }
}
