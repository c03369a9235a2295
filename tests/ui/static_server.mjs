// Serves the built web UI (one folder) on 127.0.0.1, a free port, with the
// fake shell (fake_shell.mjs) injected into /index.html ahead of the page's
// own scripts. Prints the port as its first output line, then
// "first-reply <epoch ms>" when the page's first command has been answered.
// The caller ends it by its PID.
//
// usage: node static_server.mjs <dist folder>
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { fakeShell } from "./fake_shell.mjs";

const root = normalize(process.argv[2]);
const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};
const shellScript = `(${fakeShell})();`;

const server = createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
  if (path === "/__first-reply") {
    console.log(`first-reply ${Date.now()}`);
    res.writeHead(204).end();
    return;
  }
  if (path === "/__fake_shell.js") {
    res.writeHead(200, { "content-type": "text/javascript" }).end(shellScript);
    return;
  }
  const file = normalize(join(root, path === "/" ? "/index.html" : path));
  if (!file.startsWith(root + sep)) {
    res.writeHead(403).end();
    return;
  }
  try {
    let body = await readFile(file);
    if (file === join(root, "index.html"))
      body = String(body).replace("<head>", '<head>\n    <script src="/__fake_shell.js"></script>');
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
