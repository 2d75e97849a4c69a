// Draws one screen the way the router does, and lets its first commands answer.

import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { MemoryRouter, Route, Routes } from "react-router-dom";

import { settle } from "./fakeHost";

/** Renders `screen` at `path` inside a router, then lets pending replies arrive. */
export async function renderScreen(screen: ReactElement, path = "/") {
  const result = render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path={path} element={screen} />
        <Route path="*" element={<p>elsewhere</p>} />
      </Routes>
    </MemoryRouter>,
  );
  await act(() => settle(20));
  return result;
}

/** Lets pending command replies and the renders they cause run. */
export function flush(rounds = 20): Promise<void> {
  return act(() => settle(rounds));
}

/** Whether a button refuses presses: disabled, or unavailable while keeping focus. */
export function inactive(element: Element): boolean {
  return element.matches(":disabled") || element.getAttribute("aria-disabled") === "true";
}
