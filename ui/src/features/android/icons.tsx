import type { SVGProps } from "react";

// The outline icon set has no USB plug; this one follows its stroke style.
export function UsbPlugIcon(props: SVGProps<SVGSVGElement>) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      fill="none"
      viewBox="0 0 24 24"
      strokeWidth={1.5}
      stroke="currentColor"
      aria-hidden="true"
      {...props}
    >
      <path
        strokeLinecap="round"
        strokeLinejoin="round"
        d="M9 2.75v3.5m6-3.5v3.5M6.75 6.25h10.5v5.5a5.25 5.25 0 0 1-10.5 0v-5.5ZM12 17v4.25"
      />
    </svg>
  );
}
