// Around each screen: a screen that throws while it draws shows this
// recoverable error in its place instead of leaving the window empty, with a
// way to try again and, for a signed-in user, to sign out.
import { ExclamationTriangleIcon } from "@heroicons/react/24/outline";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorText } from "../lib/commands";
import { reportException } from "../lib/errorReporting";
import { Button } from "./Button";

export interface ScreenErrorBoundaryProps {
  children: ReactNode;
  // Called before the screen is drawn again (refetch what it shows).
  onRetry: () => void;
  // Shown as "Sair" when given.
  onSignOut?: () => void;
}

export class ScreenErrorBoundary extends Component<ScreenErrorBoundaryProps, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("erro desconhecido") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    reportException(error, { contexts: { react: { componentStack: info.componentStack ?? "" } } });
  }

  private retry = () => {
    this.props.onRetry();
    this.setState({ error: null });
  };

  private signOut = () => {
    this.props.onSignOut?.();
    this.setState({ error: null });
  };

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-4 p-8 text-center">
        <ExclamationTriangleIcon aria-hidden="true" className="size-8 text-danger" />
        <div>
          <h1 className="text-lg font-semibold">Não foi possível mostrar esta tela.</h1>
          <p data-selectable className="mt-1 max-w-md text-sm text-cream-dim">
            {errorText(this.state.error)}
          </p>
        </div>
        <div className="flex gap-2">
          <Button size="sm" onClick={this.retry}>
            Tentar de novo
          </Button>
          {this.props.onSignOut && (
            <Button size="sm" variant="outline" onClick={this.signOut}>
              Sair
            </Button>
          )}
        </div>
      </div>
    );
  }
}
