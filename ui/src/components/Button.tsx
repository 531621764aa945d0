import { forwardRef, type ButtonHTMLAttributes } from "react";
import { joinClasses } from "../lib/joinClasses";

export type ButtonVariant = "primary" | "secondary" | "outline" | "ghost" | "success" | "danger" | "warning";
export type ButtonSize = "sm" | "icon" | "md";

export interface ButtonLook {
  variant?: ButtonVariant;
  size?: ButtonSize;
  fullWidth?: boolean;
}

const base =
  "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md font-medium transition-colors outline-none " +
  "focus-visible:ring-2 focus-visible:ring-copper/50 focus-visible:ring-offset-2 focus-visible:ring-offset-base " +
  "disabled:pointer-events-none disabled:opacity-50";

const variants: Record<ButtonVariant, string> = {
  primary: "bg-copper text-white shadow-sm hover:bg-glow",
  secondary: "bg-raised-2 text-cream hover:bg-raised-2/70",
  outline: "border border-hairline-strong text-cream hover:bg-raised-2",
  ghost: "text-cream-dim hover:bg-raised-2 hover:text-cream",
  success: "bg-status-ok text-white hover:brightness-110",
  danger: "border border-danger/40 text-danger hover:bg-danger/10",
  warning: "border border-warn/40 bg-warn-surface text-cream hover:border-warn/70",
};

const sizes: Record<ButtonSize, string> = {
  sm: "h-8 px-3 text-[13px]",
  icon: "size-8 shrink-0",
  md: "h-10 px-4 text-sm",
};

// The class list of a Button, for elements that must look like one.
export function buttonVariants({ variant = "primary", size = "md", fullWidth = false }: ButtonLook = {}): string {
  return joinClasses(base, variants[variant], sizes[size], fullWidth && "w-full");
}

// `className` adds classes to the look; it cannot override one of its own.
export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement>, ButtonLook {
  isLoading?: boolean;
}

export function Spinner({ className }: { className?: string }) {
  return (
    <span
      aria-hidden="true"
      data-spinner=""
      className={joinClasses(
        "inline-block size-3.5 shrink-0 animate-spin rounded-full border-2 border-current border-t-transparent",
        className,
      )}
    />
  );
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant, size, fullWidth, isLoading = false, className, disabled, children, type = "button", ...rest },
  ref,
) {
  // While loading, the spinner stands in for the icons among the children.
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled || isLoading}
      aria-busy={isLoading || undefined}
      className={joinClasses(buttonVariants({ variant, size, fullWidth }), isLoading && "[&_svg]:hidden", className)}
      {...rest}
    >
      {isLoading && <Spinner />}
      {children}
    </button>
  );
});
