import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/bridge";
import type { CatalogItem } from "../../catalog/platforms";
import { kitchenItem } from "./testItems";
import { ApkCard } from "./ApkCard";

const item = kitchenItem;

let bridge: FakeBridge;
let signature: string | null;
let picked: string | null;
let artifactFailure: string | null;

beforeEach(() => {
  signature = "untrusted comment: sig\nRW...";
  picked = "/media/pendrive";
  artifactFailure = null;
  vi.stubGlobal(
    "fetch",
    vi.fn(
      async () =>
        new Response(
          JSON.stringify({
            version: "2.3.1",
            sizeBytes: 10,
            url: "http://127.0.0.1:9/files/app-release.APK?sig=1",
            sha256: "ab".repeat(32),
            signature,
          }),
          { status: 200, headers: { "content-type": "application/json" } },
        ),
    ),
  );
  bridge = installFakeBridge({
    log_line: () => null,
    download_folder: () => "/home/loja/Downloads",
    "plugin:dialog|open": () => picked,
    download_artifact: (args) => {
      if (artifactFailure) throw artifactFailure;
      const r = args.request as { directory: string; fileName: string; signature: string | null };
      return { path: `${r.directory}/${r.fileName}`, fileName: r.fileName, signed: r.signature !== null };
    },
    "plugin:opener|reveal_item_in_dir": () => null,
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  removeFakeBridge();
});

function mount(over: Partial<CatalogItem> = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ul>
        <ApkCard item={{ ...item, ...over }} />
      </ul>
    </QueryClientProvider>,
  );
}

const download = () => userEvent.click(screen.getByRole("button", { name: /Baixar APK/ }));

describe("ApkCard", () => {
  it("shows the published version and both actions", () => {
    mount();
    expect(screen.getByText("APK")).toBeInTheDocument();
    expect(screen.getByText("v2.3.1")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Instalar no aparelho/ })).toBeEnabled();
    expect(screen.getByRole("button", { name: /Baixar APK/ })).toBeEnabled();
  });

  it("without a published release both buttons are off", () => {
    mount({ releaseId: null, latestVersion: null });
    expect(screen.getByRole("button", { name: /Instalar no aparelho/ })).toBeDisabled();
    expect(screen.getByRole("button", { name: /Baixar APK/ })).toBeDisabled();
    expect(screen.queryByText(/^v\d/)).toBeNull();
  });

  it("saves into the chosen folder and reveals the file", async () => {
    mount();
    await download();
    const path = await screen.findByText("/media/pendrive/vexlo-kitchen-2.3.1.apk");
    expect(path).toHaveAttribute("title", "/media/pendrive/vexlo-kitchen-2.3.1.apk");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([
      { directory: true, multiple: false, defaultPath: "/home/loja/Downloads", title: "Onde salvar o Vexlo Cozinha" },
    ]);
    expect(screen.queryByText(/Publicado sem assinatura/)).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Mostrar na pasta" }));
    expect(bridge.callsOf("plugin:opener|reveal_item_in_dir")).toEqual([{ path: "/media/pendrive/vexlo-kitchen-2.3.1.apk" }]);
  });

  it("an unsigned release is saved with the note", async () => {
    signature = null;
    mount();
    await download();
    expect(
      await screen.findByText("Publicado sem assinatura: o arquivo chegou inteiro, mas não dá para provar a origem."),
    ).toBeInTheDocument();
  });

  it("cancelling the picker removes the earlier file box", async () => {
    mount();
    await download();
    await screen.findByTestId("downloaded-file");
    picked = null;
    await download();
    await waitFor(() => expect(screen.queryByTestId("downloaded-file")).toBeNull());
    expect(bridge.callsOf("download_artifact")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a failed download shows its text with the help link", async () => {
    artifactFailure = "SHA-256 não confere";
    mount();
    await download();
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent("SHA-256 não confere");
    expect(bridge.callsOf("log_line").map((c) => c.line)).toContain("baixar vexlo-kitchen FALHOU: SHA-256 não confere");
  });
});
