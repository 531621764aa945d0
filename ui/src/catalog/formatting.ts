// Texts the card shows for sizes, running times and release notes.

const MiB = 1_048_576;

export function formatSize(bytes: number): string {
  const mb = bytes / MiB;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function uptimeText(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  const days = Math.floor(seconds / 86_400);
  const hours = Math.floor((seconds % 86_400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  if (days > 0) return `${days}d ${pad2(hours)}h`;
  if (hours > 0) return `${hours}:${pad2(minutes)}:${pad2(rest)}`;
  return `${pad2(minutes)}:${pad2(rest)}`;
}

// Whole seconds from startedAt to now, never below 0; an unreadable start
// time counts as just started.
export function secondsSince(startedAt: string, now: number): number {
  const start = Date.parse(startedAt);
  if (Number.isNaN(start)) return 0;
  return Math.max(0, Math.floor((now - start) / 1000));
}

// The notes a card offers, or null: the "Full Changelog" footer the release
// tooling appends says nothing to a shop.
export function releaseNotesText(notes: string | null | undefined): string | null {
  if (notes == null) return null;
  const text = notes
    .split("\n")
    .filter((line) => !line.includes("**Full Changelog**"))
    .join("\n")
    .trim();
  return text === "" ? null : text;
}
