import { defineConfig } from 'vite';
import { logoPng } from './tools/logo.js';

// The logo is drawn by tools/logo.js and emitted as /logo.png at the root of the output.
function logo() {
  let png;
  const image = () => (png ??= logoPng(1024));
  return {
    name: 'quorraveline-logo',
    configureServer(server) {
      server.middlewares.use('/logo.png', (_req, res) => {
        res.setHeader('Content-Type', 'image/png');
        res.end(image());
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'logo.png', source: image() });
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [logo()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: 'index.html',
        floating: 'floating.html',
        help: 'help.html',
      },
      output: {
        // The bridge is shared by the main and overlay scripts and ships as event-<hash>.js.
        chunkFileNames: (chunk) => (chunk.name === 'bridge' ? 'assets/event-[hash].js' : 'assets/[name]-[hash].js'),
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['test/unit/**/*.test.js'],
  },
});
