"""Errors of the device classes."""


class DeviceNotConnectedError(ConnectionError):
    """The device is used while it is not connected."""


class DeviceAlreadyConnectedError(ConnectionError):
    """connect() on a device that is already connected."""
