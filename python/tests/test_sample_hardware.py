"""sample_hardware: the JSON it returns, on this machine and against fixture /proc and /sys trees
and a fake management library (through the test-only probe module)."""

import json
import os
import re
from pathlib import Path

import pytest

import vondrik
import vondrik_hardware_probe as probe
from conftest import FAKE_NVML

SAMPLE_KEYS = ["timestamp", "cpu_usage", "cpu_temp_c", "cpu_power_w", "memory_used_mb", "memory_total_mb", "gpus"]
GPU_KEYS = ["vendor", "index", "name", "gpu_util", "mem_used_mb", "mem_total_mb", "temp_c", "power_w"]
MIB = 1048576


def outside_strings(text):
    return re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)


def test_sample_of_this_machine():
    text = vondrik.sample_hardware()
    sample = json.loads(text)
    assert list(sample) == SAMPLE_KEYS
    assert text.startswith('{"timestamp":')
    assert not re.search(r"\s", outside_strings(text))
    assert sample["cpu_temp_c"] is None and sample["cpu_power_w"] is None
    assert 0.0 <= sample["cpu_usage"] <= 1.0
    assert 0 < sample["memory_used_mb"] <= sample["memory_total_mb"]
    for gpu in sample["gpus"]:
        assert list(gpu) == GPU_KEYS


def test_sample_hardware_takes_no_arguments():
    with pytest.raises(TypeError):
        vondrik.sample_hardware(1)
    with pytest.raises(TypeError):
        vondrik.sample_hardware(x=1)


@pytest.fixture
def proc(tmp_path):
    root = tmp_path / "proc"
    root.mkdir()
    (root / "stat").write_text("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\n")
    (root / "meminfo").write_text("MemTotal:        2048000 kB\nMemFree:          100000 kB\n"
                                  "MemAvailable:     1024000 kB\n")
    return root


def write_card(drm, name, vendor=None, busy=None, total=None, used=None):
    device = drm / name / "device"
    device.mkdir(parents=True)
    for file, content in (("vendor", vendor), ("gpu_busy_percent", busy), ("mem_info_vram_total", total),
                          ("mem_info_vram_used", used)):
        if content is not None:
            (device / file).write_bytes(content if isinstance(content, bytes) else content.encode())


def sample(proc, drm, nvml="libnvidia-ml-absent.so.1"):
    text = probe.sample(str(proc), str(drm), str(nvml))
    parsed = json.loads(text)
    assert list(parsed) == SAMPLE_KEYS
    assert all(list(gpu) == GPU_KEYS for gpu in parsed["gpus"])
    assert not re.search(r"\s", outside_strings(text))
    return parsed


def test_cpu_and_memory_from_proc(proc, tmp_path):
    s = sample(proc, tmp_path / "no-drm")
    assert (s["memory_total_mb"], s["memory_used_mb"]) == (2048000 / 1024, 1024000 / 1024)
    assert s["cpu_usage"] == 0.0  # no CPU time passed between the two reads of a fixed file
    assert s["gpus"] == []


def test_unreadable_proc_gives_zero_figures(tmp_path):
    s = sample(tmp_path / "no-proc", tmp_path / "no-drm")
    assert (s["cpu_usage"], s["memory_used_mb"], s["memory_total_mb"]) == (0.0, 0.0, 0.0)


def amd(index, util=None, used=None, total=None):
    return {"vendor": "amd", "index": index, "name": None, "gpu_util": util, "mem_used_mb": used,
            "mem_total_mb": total, "temp_c": None, "power_w": None}


def test_amd_cards_from_drm(proc, tmp_path):
    drm = tmp_path / "drm"
    write_card(drm, "card1", "0x1002\n", "37\n", str(8 * 1024 * MIB), f"+{512 * MIB}")
    write_card(drm, "card2", "0x1002", None, str(4 * MIB), str(MIB))  # no busy file
    write_card(drm, "card3", "0x1002", "12.5", "12abc", "")  # unparseable memory
    write_card(drm, "card", "0x1002", "1")  # a bare "card" counts, as index 0
    write_card(drm, "card4294967296", "0x1002")  # beyond 32 bits: index 0
    write_card(drm, "card0", "0x10de", "50")  # another vendor
    write_card(drm, "card5")  # no vendor file
    write_card(drm, "card6", b"0x1002\xff")  # not UTF-8
    write_card(drm, "card1-DP-1", "0x1002", "99")  # a connector, not a card
    write_card(drm, "cardX", "0x1002", "99")
    write_card(drm, "renderD128", "0x1002", "99")
    (drm / "version").write_text("drm 1.1.0")

    expected = {
        "card1": amd(1, 0.37, 512.0, 8192.0),
        "card2": amd(2, None, 1.0, 4.0),
        "card3": amd(3, 0.125, None, None),
        "card": amd(0, 0.01),
        "card4294967296": amd(0),
    }
    in_directory_order = [expected[name] for name in os.listdir(drm) if name in expected]
    assert sample(proc, drm)["gpus"] == in_directory_order


@pytest.mark.parametrize("make", [
    lambda root: None,  # missing
    lambda root: root.write_text("not a directory"),
])
def test_no_drm_directory_gives_no_amd_entries(proc, tmp_path, make):
    drm = tmp_path / "drm"
    make(drm)
    assert sample(proc, drm)["gpus"] == []


def nvidia(index, **changes):
    gpu = {"vendor": "nvidia", "index": index, "name": f"Fake GPU {index}", "gpu_util": (10 + index) / 100,
           "mem_used_mb": 512.0, "mem_total_mb": (index + 1) * 1024.0, "temp_c": 40.0 + index,
           "power_w": 150.5 + index}
    gpu.update(changes)
    return gpu


@pytest.mark.parametrize("script,gpus,shutdown", [
    ("devices=2", [nvidia(0), nvidia(1)], True),
    ("devices=0", [], True),
    ("devices=2,fail_init", [], False),
    ("devices=2,fail_count", [], True),
    ("devices=2,fail_handle=1", [], True),  # one lost device drops them all
    ("devices=2,fail_util=0,fail_memory=1", [nvidia(0, gpu_util=None),
                                              nvidia(1, mem_used_mb=None, mem_total_mb=None)], True),
    ("devices=1,fail_temp=0,fail_power=0,fail_name=0", [nvidia(0, temp_c=None, power_w=None, name=None)], True),
])
def test_nvidia_devices_from_the_management_library(proc, tmp_path, monkeypatch, script, gpus, shutdown):
    log = tmp_path / "nvml.log"
    monkeypatch.setenv("FAKE_NVML", script)
    monkeypatch.setenv("FAKE_NVML_LOG", str(log))
    assert sample(proc, tmp_path / "no-drm", FAKE_NVML)["gpus"] == gpus
    assert log.read_text().split() == (["init", "shutdown"] if shutdown else ["init"])
    # Unloaded again: nothing of the library survives a sample.
    assert str(FAKE_NVML) not in Path("/proc/self/maps").read_text()


def test_nvidia_entries_come_before_amd_entries(proc, tmp_path, monkeypatch):
    drm = tmp_path / "drm"
    write_card(drm, "card0", "0x1002", "5")
    monkeypatch.setenv("FAKE_NVML", "devices=1")
    monkeypatch.delenv("FAKE_NVML_LOG", raising=False)
    assert [g["vendor"] for g in sample(proc, drm, FAKE_NVML)["gpus"]] == ["nvidia", "amd"]
