"""Exit 0 when wgpu-native finds an adapter (Mesa's software Vulkan driver on CI)."""
import os
import shutil
import sys
import tempfile

# Probing the adapters also probes Wayland, whose client library writes "error:
# XDG_RUNTIME_DIR is invalid or not set in the environment." to stderr on a headless machine.
# Nothing is wrong then: an empty private runtime directory lets it find no display quietly.
runtime_dir = os.environ.get("XDG_RUNTIME_DIR", "")
private_dir = None
if not os.path.isdir(runtime_dir):
    private_dir = tempfile.mkdtemp(prefix="check_adapter-")
    os.environ["XDG_RUNTIME_DIR"] = private_dir

try:
    import wgpu

    adapter = wgpu.gpu.request_adapter_sync(power_preference="high-performance")
    status = 0 if adapter is not None else 1
except Exception as exc:  # noqa: BLE001 - any failure means "no adapter"
    print(f"check_adapter: {exc}", file=sys.stderr)
    status = 1
finally:
    if private_dir is not None:
        shutil.rmtree(private_dir, ignore_errors=True)
sys.exit(status)
