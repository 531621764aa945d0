// A small cloud service on 127.0.0.1 for unit tests: each test scripts the
// answers of the routes it needs, and every request is logged. Unscripted
// routes answer 404 with the code NOT_SCRIPTED.
import { createServer, type IncomingHttpHeaders, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface CloudCall {
  method: string;
  path: string; // with its query
  route: string; // without it
  headers: IncomingHttpHeaders;
  text: string;
  body: unknown;
}

export type CloudReply =
  | { status: number; body?: unknown; text?: string }
  | { drop: true } // close the connection without an answer
  | { hold: "head" } // take the request and never answer it
  | { hold: "body"; status: number; text: string }; // answer the head and part of a body, then nothing more

export type CloudHandler = (call: CloudCall) => CloudReply | Promise<CloudReply>;

export interface FakeCloud {
  url: string;
  calls: CloudCall[];
  on(method: string, route: string, handler: CloudHandler | CloudReply): void;
  callsTo(method: string, route: string): CloudCall[];
  reset(): void;
  close(): Promise<void>;
}

function send(res: ServerResponse, reply: CloudReply): void {
  if ("drop" in reply) {
    res.socket?.destroy();
    return;
  }
  if ("hold" in reply) {
    if (reply.hold === "body") {
      res.writeHead(reply.status, { "content-type": "application/json", "content-length": String(reply.text.length * 2) });
      res.write(reply.text);
    }
    return; // released when the server closes
  }
  const text = reply.text ?? (reply.body === undefined ? "" : JSON.stringify(reply.body));
  res.writeHead(reply.status, text === "" ? {} : { "content-type": "application/json" });
  res.end(text);
}

export async function startFakeCloud(): Promise<FakeCloud> {
  const handlers = new Map<string, CloudHandler>();
  const calls: CloudCall[] = [];
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body: unknown;
      try {
        body = text === "" ? null : JSON.parse(text);
      } catch {
        body = text;
      }
      const path = req.url ?? "/";
      const call: CloudCall = {
        method: req.method ?? "GET",
        path,
        route: path.split("?", 1)[0],
        headers: req.headers,
        text,
        body,
      };
      calls.push(call);
      const handler = handlers.get(`${call.method} ${call.route}`);
      Promise.resolve(handler ? handler(call) : { status: 404, body: { code: "NOT_SCRIPTED" } })
        .then((reply) => send(res, reply))
        .catch(() => send(res, { status: 500 }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    on(method, route, handler) {
      handlers.set(`${method} ${route}`, typeof handler === "function" ? handler : () => handler);
    },
    callsTo: (method, route) => calls.filter((c) => c.method === method && c.route === route),
    reset() {
      handlers.clear();
      calls.length = 0;
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
