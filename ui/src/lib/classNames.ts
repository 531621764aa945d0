import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names (skipping empty, false and null parts; flattening lists
// and flag records) and lets a later utility class win over a conflicting one.
export function classNames(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
