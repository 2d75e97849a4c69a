import type { ComponentProps } from "react";

import { isolatable } from "../lib/bidi";
import { displayHost } from "../lib/host";

export interface IsolatedProps extends Omit<ComponentProps<"bdi">, "children"> {
  children: string;
}

/**
 * A text from outside (a server's, a subscription's or a rule's name, an
 * address) drawn among the page's own texts: isolated from them, so that
 * its direction and its bidirectional controls stay inside it.
 */
export function Isolated({ children, ...rest }: IsolatedProps) {
  return <bdi {...rest}>{isolatable(children)}</bdi>;
}

export interface ServerAddressProps {
  address: string | undefined;
  port: number;
  className?: string;
}

/**
 * A server's host, ":" and port. An address reads left to right in every
 * language; the host is isolated from the port as well as from the text
 * around, so that nothing in it moves the port.
 */
export function ServerAddress({ address, port, className }: ServerAddressProps) {
  return (
    <bdi dir="ltr" className={className}>
      <Isolated>{displayHost(address)}</Isolated>:{port}
    </bdi>
  );
}
