/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_CLOUD_BASE_URL?: string;
  readonly VITE_DOCS_BASE_URL?: string;
  readonly VITE_WEBSITE_BASE_URL?: string;
  readonly VITE_ENVIRONMENT?: string;
  readonly VITE_DOWNLOADS_SITE?: string;
  readonly VITE_WINDOW_E2E?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
