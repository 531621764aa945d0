import { formatSize } from "./formatting";
import type { DownloadProgress } from "./types";

export interface ProgressView {
  // null: nothing is drawn.
  percent: number | null;
  finishing: boolean;
  caption: string;
}

// What the download bar draws for the latest progress payload of its platform.
export function progressView(payload: DownloadProgress | null, active: boolean, preparing: boolean): ProgressView | null {
  if (!active) return null;
  if (!payload) return preparing ? { percent: null, finishing: false, caption: "Preparando…" } : null;
  const hasTotal = payload.total != null && payload.total !== 0;
  const percent = hasTotal ? Math.min(100, Math.round((payload.downloaded / payload.total!) * 100)) : null;
  const finishing = percent === 100;
  if (finishing) return { percent, finishing, caption: "Concluindo…" };
  let caption = formatSize(payload.downloaded);
  if (hasTotal) caption += ` de ${formatSize(payload.total!)}`;
  if (percent !== null) caption += ` · ${percent}%`;
  return { percent, finishing, caption };
}
