import { useEffect, useState } from "react";

const secondsSince = (start: number) => Math.max(0, Math.floor((Date.now() - start) / 1000));

/** Whole seconds since `connectedAt`, ticking every second; 0 while it is null. */
export function useSessionSeconds(connectedAt: number | null): number {
  const [elapsed, setElapsed] = useState(() => (connectedAt === null ? 0 : secondsSince(connectedAt)));
  useEffect(() => {
    if (connectedAt === null) {
      setElapsed(0);
      return;
    }
    setElapsed(secondsSince(connectedAt));
    const timer = setInterval(() => setElapsed(secondsSince(connectedAt)), 1000);
    return () => clearInterval(timer);
  }, [connectedAt]);
  return elapsed;
}
