"""Exit 0 when wgpu-native finds an adapter (Mesa's software Vulkan driver on CI)."""
import sys

try:
    import wgpu

    adapter = wgpu.gpu.request_adapter_sync(power_preference="high-performance")
    sys.exit(0 if adapter is not None else 1)
except Exception as exc:  # noqa: BLE001 - any failure means "no adapter"
    print(f"check_adapter: {exc}", file=sys.stderr)
    sys.exit(1)
