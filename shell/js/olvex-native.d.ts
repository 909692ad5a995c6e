// Type declarations of the page-side API that the Olvex desktop app injects into every
// frame of the website as `window.olvexNative`. The object is absent in ordinary
// browsers: test for it before use.

export type DownloadNotice =
  | { state: "started"; id: number; name: string }
  | { state: "progress"; id: number; name: string; receivedBytes: number }
  | { state: "finished"; id: number; name: string }
  | { state: "failed"; id: number; name: string; retryable: boolean };

export interface AppEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

export declare class Channel<T = unknown> {
  constructor(onmessage?: (message: T) => void);
  onmessage: (message: T) => void;
  readonly id: number;
}

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export type UpdateEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface CheckOptions {
  headers?: [string, string][];
  timeout?: number;
  proxy?: string;
  target?: string;
}

export interface OlvexNative {
  /** Calls a native command. Rejects with a message string; a request of more than 4 MiB
   *  (4194304 UTF-16 code units, with the page's address) is refused without being sent. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens for an app event ("olvex-download"). Only the window's top-level document may
   *  listen; in a frame the promise rejects. */
  listen<T = unknown>(event: string, handler: (event: AppEvent<T>) => void): Promise<UnlistenFn>;
  Channel: typeof Channel;
  opener: { openUrl(url: string): Promise<null> };
  window: { setBadgeCount(count?: number | null): Promise<null> };
  process: { restart(): Promise<null> };
  updater: {
    check(options?: CheckOptions): Promise<UpdateMetadata | null>;
    downloadAndInstall(
      rid: number,
      onEvent: (event: UpdateEvent) => void,
      options?: { headers?: [string, string][]; timeout?: number },
    ): Promise<null>;
  };
  notifications: {
    send(title: string, body: string, href?: string | null): Promise<null>;
    requestPermission(): Promise<boolean>;
  };
  downloads: {
    /** Listens for download notices and tells the app that this page shows them itself. */
    listen(handler: (notice: DownloadNotice) => void): Promise<UnlistenFn>;
    retry(id: number): Promise<null>;
    reveal(id: number): Promise<null>;
  };
  installKind(): Promise<"appimage" | "pacman" | "other" | "unknown">;
}

declare global {
  interface Window {
    olvexNative?: OlvexNative;
  }
}
