import type { AnchorHTMLAttributes, MouseEvent } from "react";
import { joinClasses } from "../lib/joinClasses";
import { openExternal } from "../lib/shell";

export interface ExternalLinkProps extends AnchorHTMLAttributes<HTMLAnchorElement> {
  href: string;
}

// Links leave the launcher's window: the system browser opens them.
export function ExternalLink({ href, className, children, onClick, ...rest }: ExternalLinkProps) {
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    event.preventDefault();
    void openExternal(href).catch(() => undefined);
  };
  return (
    <a
      href={href}
      onClick={open}
      className={joinClasses(
        "rounded-sm text-cream underline underline-offset-2 transition-colors hover:text-glow " +
          "outline-none focus-visible:ring-2 focus-visible:ring-copper",
        className,
      )}
      {...rest}
    >
      {children}
    </a>
  );
}
