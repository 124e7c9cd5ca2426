"""Probe tools: a test marked with helpers.needs_tool runs only when its tool is built."""

import os

import pytest

from helpers import missing


def pytest_configure(config):
    config.addinivalue_line("markers", "probe(tool): the test drives the probe tool at this path")


def pytest_runtest_setup(item):
    for mark in item.iter_markers(name="probe"):
        tool = mark.args[0]
        if not os.path.exists(tool):
            missing(f"{tool} is not built (scripts/test.sh builds it)")
