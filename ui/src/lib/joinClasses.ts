import { clsx, type ClassValue } from "clsx";

// Joins class names (skipping empty, false and null parts; flattening lists
// and flag records) without resolving conflicts between them. The parts the
// first screen draws use it: `classNames`' conflict resolution carries a large
// table of utility classes, which would load and build before the first paint.
// Their callers add classes and never override one (a size, a colour) of theirs.
export function joinClasses(...parts: ClassValue[]): string {
  return clsx(parts);
}
