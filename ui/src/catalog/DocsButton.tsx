import { BookOpenIcon } from "@heroicons/react/24/outline";
import { Button } from "../components/Button";
import { openExternal } from "../lib/shell";
import { docsLink } from "./platforms";

export function DocsButton({ platform }: { platform: string }) {
  return (
    <Button
      variant="ghost"
      size="sm"
      title="Abrir a documentação no vexlo-kb"
      onClick={() => void openExternal(docsLink(platform)).catch(() => {})}
    >
      <BookOpenIcon aria-hidden className="size-4" />
      Documentação
    </Button>
  );
}
