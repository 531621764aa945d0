export function MainScreen() {
  return <div className="flex h-full items-center justify-center">Vexlo Suite</div>;
}
