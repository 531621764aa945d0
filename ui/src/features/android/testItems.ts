// The Android app the card and dialog tests show.
import type { CatalogItem } from "../../catalog/platforms";

export const kitchenItem: CatalogItem = {
  platform: "vexlo-kitchen",
  displayName: "Vexlo Cozinha",
  delivery: "download",
  latestVersion: "2.3.1",
  releaseId: "rel-231",
  notes: null,
};
