import { type QueryClient, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { driverFailed, installDriver, logLine } from "../../lib/commands";
import { listenEvent } from "../../lib/events";
import { currentSession, useAuthStore } from "../../stores/auth";
import { useLauncherUpdateGateStore } from "../../stores/launcherUpdateGate";
import { fetchDownloadInfo } from "../../catalog/downloadInfo";
import { catalogKey } from "../../lib/queryKeys";
import { fetchCatalog } from "../../catalog/queries";
import {
  type DriverCatalogGroup,
  type DriverEnsurePayload,
  type DriverRequestDeps,
  failDriverRequest,
  handleDriverEnsure,
} from "./driverRequest";

// Why a request is not served while the cloud refuses this launcher's version.
export const DRIVER_UPDATE_REQUIRED = "o launcher precisa ser atualizado antes de instalar drivers";

function depsFor(client: QueryClient): DriverRequestDeps {
  return {
    // The signed-in account's cached catalog whatever its age; fetched and
    // stored only when the cache holds none (joining a fetch under way).
    catalog: async () => {
      const key = catalogKey(currentSession());
      const cached = client.getQueryData<DriverCatalogGroup[]>(key);
      if (cached !== undefined) return cached;
      return client.fetchQuery({ queryKey: key, queryFn: fetchCatalog });
    },
    downloadInfo: (releaseId, target) => fetchDownloadInfo(releaseId, target, null, "bundle"),
    installDriver: (args) => installDriver(args),
    driverFailed: (args) => driverFailed(args.package, args.target),
    log: logLine,
  };
}

// Answers the connector's driver requests for the signed-in account. It
// listens for the whole life of the page: a request that comes while nobody
// is signed in (or while a session is being restored) waits, and runs once an
// account has signed in, against that account's catalog; while the cloud
// refuses this launcher's version no request can be served, and each ends
// failed with that reason. Draws nothing.
export function DriverEnsureListener() {
  const client = useQueryClient();
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    const deps = depsFor(client);
    const waiting: DriverEnsurePayload[] = [];

    const run = (payload: DriverEnsurePayload) => {
      if (gone) return;
      if (useLauncherUpdateGateStore.getState().mustUpdate) {
        void failDriverRequest(payload, DRIVER_UPDATE_REQUIRED, deps);
        return;
      }
      if (useAuthStore.getState().user === null) {
        waiting.push(payload);
        return;
      }
      void handleDriverEnsure(payload, deps).then((result) => {
        // Its session ended half-way: it runs again under the next one.
        if (result === "session-ended") run(payload);
      });
    };
    const runWaiting = () => {
      for (const payload of waiting.splice(0)) run(payload);
    };

    const stopAuth = useAuthStore.subscribe((state, before) => {
      if (state.user !== null && before.user === null) runWaiting();
    });
    const stopGate = useLauncherUpdateGateStore.subscribe((state) => {
      if (state.mustUpdate) runWaiting();
    });
    listenEvent("driver:ensure", (event) => run(event.payload))
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      stopAuth();
      stopGate();
      unlisten?.();
    };
  }, [client]);
  return null;
}
