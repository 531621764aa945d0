import type { CatalogItem } from "../../catalog/platforms";

// What the card hands each of its dialogs.
export interface ItemDialogProps {
  item: CatalogItem;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}
