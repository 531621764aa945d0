import { ChevronDownIcon, QuestionMarkCircleIcon } from "@heroicons/react/24/outline";
import { useState } from "react";
import { ExternalLink } from "../../components/ExternalLink";
import { classNames } from "../../lib/classNames";
import { usbGuideSectionUrl, usbGuideUrl } from "../../lib/settings";
import { usbHelpSteps } from "./adbHelp";

// Open while no device is ready; the user may open and close it in between,
// and it follows the device list again whenever that changes its mind.
export function UsbHelpSteps({ openAtFirst }: { openAtFirst: boolean }) {
  const [open, setOpen] = useState(openAtFirst);
  const [followed, setFollowed] = useState(openAtFirst);
  if (followed !== openAtFirst) {
    setFollowed(openAtFirst);
    setOpen(openAtFirst);
  }
  return (
    <section className="rounded-md border border-hairline-strong">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm text-cream-dim hover:text-cream"
      >
        <QuestionMarkCircleIcon aria-hidden className="size-4 shrink-0" />
        <span className="flex-1">O aparelho não aparece?</span>
        <ChevronDownIcon aria-hidden className={classNames("size-4 transition-transform", open && "rotate-180")} />
      </button>
      {open && (
        <div className="border-t border-hairline px-3 py-3">
          <ol className="space-y-3">
            {usbHelpSteps.map((step, index) => (
              <li key={step.title} className="flex gap-3">
                <span className="flex size-5 shrink-0 items-center justify-center rounded-full border border-hairline-strong font-mono text-[11px] text-cream-dim">
                  {index + 1}
                </span>
                <div className="min-w-0">
                  <p className="text-[13px] font-medium text-cream">{step.title}</p>
                  <p className="text-xs text-cream-faint">
                    {step.text} <ExternalLink href={usbGuideSectionUrl(step.anchor)}>Detalhes</ExternalLink>
                  </p>
                </div>
              </li>
            ))}
          </ol>
          <p className="mt-3 text-xs text-cream-faint">
            Guia completo, com o caminho dos menus em cada marca:{" "}
            <ExternalLink href={usbGuideUrl}>Instalar pelo cabo USB</ExternalLink>
          </p>
        </div>
      )}
    </section>
  );
}
