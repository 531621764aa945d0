import { type QueryClient, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { driverFailed, installDriver, logLine } from "../../lib/commands";
import { listenEvent } from "../../lib/events";
import { fetchDownloadInfo } from "../apps/downloadInfo";
import { catalogKey, fetchCatalog } from "../main/queries";
import { type DriverCatalogGroup, type DriverRequestDeps, handleDriverEnsure } from "./driverRequest";

function depsFor(client: QueryClient): DriverRequestDeps {
  return {
    // The cached catalog whatever its age; fetched and stored only when the
    // cache holds none.
    catalog: async () => {
      const cached = client.getQueryData<DriverCatalogGroup[]>(catalogKey);
      if (cached !== undefined) return cached;
      return client.fetchQuery({ queryKey: catalogKey, queryFn: fetchCatalog });
    },
    downloadInfo: (releaseId, target) => fetchDownloadInfo(releaseId, target, null, "bundle"),
    installDriver: (args) => installDriver(args),
    driverFailed: (args) => driverFailed(args.package, args.target),
    log: logLine,
  };
}

// Answers the connector's driver requests while a user is signed in. Draws nothing.
export function DriverEnsureListener() {
  const client = useQueryClient();
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    const deps = depsFor(client);
    listenEvent("driver:ensure", (event) => {
      if (!gone) void handleDriverEnsure(event.payload, deps);
    })
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [client]);
  return null;
}
