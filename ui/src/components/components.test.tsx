import { CubeIcon } from "@heroicons/react/24/outline";
import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/bridge";
import { Button } from "./Button";
import { ExternalLink } from "./ExternalLink";
import { Logo } from "./Logo";

afterEach(() => removeFakeBridge());

describe("Button", () => {
  it.each([
    { isLoading: false, disabled: false, busy: false, spinner: false },
    { isLoading: true, disabled: true, busy: true, spinner: true },
  ])("loading $isLoading", ({ isLoading, disabled, busy, spinner }) => {
    render(
      <Button isLoading={isLoading} className="mt-1">
        <CubeIcon className="size-4" />
        Salvar
      </Button>,
    );
    const button = screen.getByRole<HTMLButtonElement>("button", { name: "Salvar" });
    expect(button.disabled).toBe(disabled);
    expect(button.hasAttribute("aria-busy")).toBe(busy);
    expect(button.querySelector("[data-spinner]") !== null).toBe(spinner);
    expect(button.className.includes("[&_svg]:hidden")).toBe(spinner);
    expect(button).toHaveClass("mt-1");
    expect(button).toHaveAttribute("type", "button");
  });

  it("passes its element and other attributes through", () => {
    let element: HTMLButtonElement | null = null;
    render(
      <Button ref={(e) => void (element = e)} type="submit" title="t" data-x="1">
        Ok
      </Button>,
    );
    expect(element).toBe(screen.getByRole("button"));
    expect(screen.getByRole("button")).toHaveAttribute("type", "submit");
    expect(screen.getByRole("button")).toHaveAttribute("data-x", "1");
  });
});

describe("ExternalLink", () => {
  it("opens the address in the system browser instead of the window", async () => {
    const bridge = installFakeBridge({ "plugin:opener|open_url": () => null });
    render(<ExternalLink href="https://docs.vexlo.com.br/conta">Docs</ExternalLink>);
    const notCancelled = fireEvent.click(screen.getByRole("link", { name: "Docs" }));
    expect(notCancelled).toBe(false);
    expect(bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://docs.vexlo.com.br/conta" }]);
  });

  it("a refused opener is not an error of the page", () => {
    installFakeBridge({});
    render(<ExternalLink href="https://vexlo.com.br">Site</ExternalLink>);
    expect(fireEvent.click(screen.getByRole("link", { name: "Site" }))).toBe(false);
  });
});

describe("Logo", () => {
  it("is a decorative, undraggable 64 px image", () => {
    const { container } = render(<Logo className="size-14" />);
    const img = container.querySelector("img")!;
    expect(img).toHaveAttribute("src", "/assets/logo.png");
    expect(img).toHaveAttribute("alt", "");
    expect(img).toHaveAttribute("width", "64");
    expect(img).toHaveAttribute("draggable", "false");
    expect(img).toHaveClass("size-14");
    expect(img).not.toHaveClass("size-16");
  });
});
