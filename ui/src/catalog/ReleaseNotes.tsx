import { ChevronDownIcon } from "@heroicons/react/24/outline";

// Notes come from the cloud as plain text and are drawn as text only.
export function ReleaseNotes({ text }: { text: string }) {
  return (
    <details className="group mt-2 text-xs">
      <summary className="flex w-fit list-none items-center gap-1 text-cream-dim hover:text-cream [&::-webkit-details-marker]:hidden">
        <ChevronDownIcon aria-hidden className="size-3.5 transition-transform group-open:rotate-180" />
        Notas da versão
      </summary>
      <div
        data-selectable
        className="mt-2 max-h-56 overflow-y-auto whitespace-pre-wrap rounded-md border border-hairline bg-base/50 p-3 text-cream-dim"
      >
        {text}
      </div>
    </details>
  );
}
