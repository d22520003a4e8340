"""A unit served by pymodbus, an independent Modbus server, for the
controller's tests: every coil and holding register exists and is zero except
for a few known values.

Usage: pymodbus_unit.py tcp PORT | rtu DEVICE [LATE_REQUEST SECONDS] [REGISTER=VALUE]...

With LATE_REQUEST, the reply to that request (counted from 1) comes SECONDS
late. Each REGISTER=VALUE sets a holding register's value.
"""
import sys
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer

REGISTERS = {8005: 245, 3502: 180, 3509: 1}
COILS = {8001: 1, 8032: 1}


class Requests:
    """Counts the requests the blocks serve, and holds up the late one."""

    def __init__(self, late, seconds):
        self.count = 0
        self.late = late
        self.seconds = seconds

    def served(self):
        self.count += 1
        if self.count == self.late:
            time.sleep(self.seconds)


class CountedBlock(ModbusSequentialDataBlock):
    def __init__(self, values, requests):
        data = [0] * 10000
        for address, value in values.items():
            data[address] = value
        super().__init__(0, data)
        self.requests = requests

    def getValues(self, address, count=1):
        self.requests.served()
        return super().getValues(address, count)


def main(kind, where, late=0, seconds=0.0, registers=None):
    requests = Requests(late, seconds)
    values = {**REGISTERS, **(registers or {})}
    unit = ModbusSlaveContext(co=CountedBlock(COILS, requests), hr=CountedBlock(values, requests),
                              zero_mode=True)
    context = ModbusServerContext(slaves=unit, single=True)
    if kind == "tcp":
        StartTcpServer(context=context, address=("127.0.0.1", int(where)))
    else:
        StartSerialServer(context=context, framer=ModbusRtuFramer, port=where,
                          baudrate=9600, bytesize=8, parity="N", stopbits=1)


if __name__ == "__main__":
    settings = [arg for arg in sys.argv[3:] if "=" in arg]
    rest = [arg for arg in sys.argv[3:] if "=" not in arg]
    late = (int(rest[0]), float(rest[1])) if len(rest) == 2 else (0, 0.0)
    chosen = {int(register): int(value) for register, value in (arg.split("=") for arg in settings)}
    main(sys.argv[1], sys.argv[2], *late, registers=chosen)
