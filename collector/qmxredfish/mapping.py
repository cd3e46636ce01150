# -*- coding: utf-8 -*-
"""One Redfish LogEntry as the daemon's dictionary: repairs, times, counts,
and the class and code rules with the standard registries' table."""

from __future__ import absolute_import, division

import binascii
import datetime
import re
import zlib

from .common import _PY2, _is_bool, _is_int, _is_text, _key, _narrow, _text_type, _wide
from .times import _next_second, _parse_time


def _valid_pair(event_class, code):
    return 1 <= event_class <= 127 and 1 <= code <= 65535


def _registry_parts(message_id):
    """(registry, key) of "Registry.Major.Minor.Key", None for other forms."""
    parts = message_id.split('.')
    if len(parts) < 2 or not parts[0] or not parts[-1] \
            or not all(part.isdigit() for part in parts[1:-1]):
        return None
    return parts[0], parts[-1]


def _versionless(message_id):
    parts = _registry_parts(message_id)
    return '%s.%s' % parts if parts else message_id


def _crc(text):
    if not isinstance(text, bytes) or _PY2 and isinstance(text, _text_type):
        text = text.encode('utf-8')
    return zlib.crc32(text) & 0xFFFFFFFF


def _hashed_pair(name):
    """Class 0x40..0x6F and code 0x8000..0xFFFF from CRC-32 of a name."""
    digest = _crc(name)
    return 0x40 + (digest >> 15) % 0x30, 0x8000 | (digest & 0x7FFF)


# Standard registries keep one class each, so that an operator sees the
# registry in the class.  A key's code is the one released before this table
# existed, 0x8000 | (CRC-32 of the key & 0x7FFF), unless an earlier key of
# its registry in table order already holds it; then the next free code
# (+1, wrapping within 0x8000..0xFFFF).  The order is append-only, so no two
# known keys share a pair and no code once given changes.  The one collision
# of the published keys is OpenBMC's PowerSupplyPowerLost and
# SecurityUserWeakHashAlgoEnabled (both 0xEF2C): OpenBMC's keys stand in
# alphabetical order, so the lost power supply, which definition files
# target, keeps its code and only the weak-hash notice moves.  New keys are
# only appended (collector/tools/registry_table.py does it from a published
# key list), and fewer than 0x8000 per registry leave a code for unknown keys.
# --- registry table: begin (collector/tools/registry_table.py appends; never edit an order)
_REGISTRY_TABLE = [
    ('ResourceEvent', 0x70, '''
        ResourceErrorsDetected ResourceErrorsCorrected ResourceErrorThresholdExceeded
        ResourceWarningThresholdExceeded ResourceStatusChangedCritical
        ResourceStatusChangedWarning ResourceStatusChangedOK ResourceRemoved ResourceAdded
        ResourceSelfTestFailed ResourceErrorThresholdCleared ResourceWarningThresholdCleared
        AggregationSourceDiscovered LicenseAdded LicenseChanged LicenseExpired
        ResourceChanged ResourceCreated ResourcePaused ResourcePoweredOff ResourcePoweredOn
        ResourcePoweringOff ResourcePoweringOn ResourceSelfTestCompleted
        ResourceStateChanged ResourceVersionIncompatible TestMessage URIForResourceChanged
    '''),
    ('Base', 0x71, '''
        AccessDenied AccountForSessionNoLongerExists AccountModified AccountNotModified
        AccountRemoved ActionDeprecated ActionNotSupported ActionParameterDuplicate
        ActionParameterMissing ActionParameterNotSupported ActionParameterUnknown
        ActionParameterValueConflict ActionParameterValueError
        ActionParameterValueFormatError ActionParameterValueNotInList
        ActionParameterValueOutOfRange ActionParameterValueTypeError ArraySizeTooLong
        ArraySizeTooShort AuthenticationTokenRequired ChassisPowerStateOffRequired
        ChassisPowerStateOnRequired ConditionInRelatedResource CouldNotEstablishConnection
        CreateFailedMissingReqProperties CreateLimitReachedForResource Created EmptyJSON
        EventBufferExceeded EventSubscriptionLimitExceeded GeneralError
        GenerateSecretKeyRequired HeaderInvalid HeaderMissing InsufficientPrivilege
        InsufficientStorage InternalError InvalidIndex InvalidJSON InvalidObject InvalidURI
        LicenseRequired MalformedJSON MaximumErrorsExceeded MissingOrMalformedPart
        NetworkNameResolutionNotConfigured NetworkNameResolutionNotSupported NoOperation
        NoValidSession OneTimePasscodeSent OperationFailed OperationNotAllowed
        OperationTimeout PasswordChangeRequired PayloadTooLarge PreconditionFailed
        PreconditionRequired PropertyDeprecated PropertyDuplicate PropertyMissing
        PropertyModified PropertyNotUpdated PropertyNotWritable PropertyUnknown
        PropertyValueConflict PropertyValueDeprecated PropertyValueError
        PropertyValueExternalConflict PropertyValueFormatError PropertyValueIncorrect
        PropertyValueModified PropertyValueNotInList PropertyValueOutOfRange
        PropertyValueResourceConflict PropertyValueTypeError QueryCombinationInvalid
        QueryNotSupported QueryNotSupportedOnOperation QueryNotSupportedOnResource
        QueryParameterOutOfRange QueryParameterUnsupported QueryParameterValueError
        QueryParameterValueFormatError QueryParameterValueTypeError ResetRecommended
        ResetRequired ResourceAlreadyExists ResourceAtUriInUnknownFormat
        ResourceAtUriUnauthorized ResourceCannotBeDeleted ResourceCreationConflict
        ResourceDeprecated ResourceExhaustion ResourceInStandby ResourceInUse
        ResourceMissingAtURI ResourceNotFound ResourceTypeIncompatible RestrictedPrivilege
        RestrictedRole ServiceDisabled ServiceInUnknownState ServiceShuttingDown
        ServiceTemporarilyUnavailable SessionLimitExceeded SessionTerminated
        SourceDoesNotSupportProtocol StrictAccountTypes StringValueTooLong
        StringValueTooShort SubscriptionTerminated Success UndeterminedFault
        UnrecognizedRequestBody
    '''),
    ('TaskEvent', 0x72, '''
        TaskAborted TaskCancelled TaskCompletedOK TaskCompletedWarning TaskPaused
        TaskProgressChanged TaskRemoved TaskResumed TaskStarted
    '''),
    ('Update', 0x73, '''
        ActivateFailed AllTargetsDetermined ApplyFailed ApplyingOnComponent AwaitToActivate
        AwaitToUpdate InstallingOnComponent NoTargetsDetermined OperationTransitionedToJob
        TargetDetermined TransferFailed TransferringToComponent UpdateInProgress
        UpdateNotApplicable UpdateSkipped UpdateSkippedSameVersion UpdateSuccessful
        VerificationFailed VerifyingAtComponent
    '''),
    ('OpenBMC', 0x74, '''
        ADDDCCorrectable AtScaleDebugConnected AtScaleDebugConnectionFailed
        AtScaleDebugDisconnected AtScaleDebugFeatureDisabled
        AtScaleDebugFeatureDisabledAtHardware AtScaleDebugFeatureEnabled
        AtScaleDebugFeatureEnabledAtHardware AtScaleDebugSpecialUserDisabled
        AtScaleDebugSpecialUserEnabled BIOSAttributesChanged BIOSBoot
        BIOSFirmwarePanicReason BIOSFirmwareRecoveryReason BIOSFirmwareResiliencyError
        BIOSPOSTCode BIOSPOSTError BIOSRecoveryComplete BIOSRecoveryStart BMCBootReason
        BMCFirmwarePanicReason BMCFirmwareRecoveryReason BMCFirmwareResiliencyError
        BMCKernelPanic CPLDFirmwarePanicReason CPLDFirmwareRecoveryReason
        CPLDFirmwareResiliencyError CPUError CPUMismatch CPUThermalTrip
        ChassisIntrusionDetected ChassisIntrusionReset ComponentOverTemperature DCPowerOff
        DCPowerOn DriveError EventLogCleared FanInserted FanRedundancyLost
        FanRedundancyRegained FanRemoved FirmwareActivationCompleted
        FirmwareActivationFailed FirmwareActivationStarted FirmwareResiliencyError
        FirmwareUpdateCompleted FirmwareUpdateFailed FirmwareUpdateStaged
        FirmwareUpdateStarted GeneralFirmwareSecurityViolation IPMIWatchdog
        IntelUPILinkWidthReducedToHalf IntelUPILinkWidthReducedToQuarter
        InvalidLoginAttempted InvalidUpload InventoryAdded InventoryRemoved LanLost
        LanRegained LegacyPCIPERR LegacyPCISERR MEAutoConfigFailed MEAutoConfigSuccess
        MEBootGuardHealthEvent MECpuDebugCapabilityDisabled MEDirectFlashUpdateRequested
        MEExceptionDuringShutdown MEFactoryResetError MEFactoryRestore MEFirmwareException
        MEFirmwarePanicReason MEFirmwareRecoveryReason MEFirmwareResiliencyError
        MEFlashEraseError MEFlashStateInformation MEFlashStateInformationWritingEnabled
        MEFlashVerificationError MEFlashWearOutWarning MEImageExecutionFailed
        MEInternalError MEManufacturingError MEMctpInterfaceError MEMultiPchModeMisconfig
        MEPeciOverDmiError MEPttHealthEvent MERecoveryGpioForced MERestrictedMode
        MESmbusLinkFailure MEUmaError MEUnsupportedFeature ManufacturingModeEntered
        ManufacturingModeExited MemoryECCCorrectable MemoryECCUncorrectable
        MemoryParityCommandAndAddress MemoryParityNotKnown MemoryRASConfigurationDisabled
        MemoryRASConfigurationEnabled MemoryRASModeDisabled MemoryRASModeEnabled
        MemoryThermTrip MirroringRedundancyDegraded MirroringRedundancyFull NMIButtonPressed
        NMIDiagnosticInterrupt PCIeCorrectableAdvisoryNonFatal PCIeCorrectableBadDLLP
        PCIeCorrectableBadTLP PCIeCorrectableHeaderLogOverflow PCIeCorrectableInternal
        PCIeCorrectableLinkBWChanged PCIeCorrectableReceiverError
        PCIeCorrectableReplayNumRollover PCIeCorrectableReplayTimerTimeout
        PCIeCorrectableUnspecifiedAERError PCIeFatalACSViolation
        PCIeFatalAtomicEgressBlocked PCIeFatalCompleterAbort PCIeFatalCompletionTimeout
        PCIeFatalDataLinkLayerProtocol PCIeFatalECRCError PCIeFatalFlowControlProtocol
        PCIeFatalMCBlockedTLP PCIeFatalMalformedTLP PCIeFatalPoisonedTLP
        PCIeFatalReceivedErrNonFatalMessage PCIeFatalReceivedFatalMessageFromDownstream
        PCIeFatalReceiverBufferOverflow PCIeFatalSurpriseLinkDown PCIeFatalTLPPrefixBlocked
        PCIeFatalUncorrectableInternal PCIeFatalUnexpectedCompletion
        PCIeFatalUnspecifiedNonAERFatalError PCIeFatalUnsupportedRequest
        PowerButtonLongPressed PowerButtonPressed PowerRestorePolicyApplied
        PowerSupplyConfigurationError PowerSupplyConfigurationErrorRecovered
        PowerSupplyFailed PowerSupplyFailurePredicted PowerSupplyFanFailed
        PowerSupplyFanRecovered PowerSupplyInserted PowerSupplyPowerGoodFailed
        PowerSupplyPowerLost PowerSupplyPowerRestored PowerSupplyPredictedFailureRecovered
        PowerSupplyRecovered PowerSupplyRemoved PowerUnitDegradedFromNonRedundant
        PowerUnitDegradedFromRedundant PowerUnitNonRedundantFromInsufficient
        PowerUnitNonRedundantInsufficient PowerUnitNonRedundantSufficient
        PowerUnitRedundancyDegraded PowerUnitRedundancyLost PowerUnitRedundancyRegained
        ResetButtonPressed SELEntryAdded SecurityBoot2ndFlashEnabled
        SecurityP2aBridgeEnabled SecurityUartPortDebugEnabled
        SecurityUserNonRootUidZeroAssigned SecurityUserNonRootUidZeroRemoved
        SecurityUserRootDisabled SecurityUserRootEnabled SecurityUserStrongHashAlgoRestored
        SecurityUserUnsupportedShellEnabled SecurityUserUnsupportedShellRemoved
        SecurityUserWeakHashAlgoEnabled SensorThresholdCriticalHighGoingHigh
        SensorThresholdCriticalHighGoingLow SensorThresholdCriticalLowGoingHigh
        SensorThresholdCriticalLowGoingLow SensorThresholdWarningHighGoingHigh
        SensorThresholdWarningHighGoingLow SensorThresholdWarningLowGoingHigh
        SensorThresholdWarningLowGoingLow ServiceFailure ServiceStarted
        SparingRedundancyDegraded SparingRedundancyFull SsbThermalTrip
        SystemInterfaceDisabledProvisioned SystemInterfaceUnprovisioned
        SystemInterfaceWhitelistProvisioned SystemPowerGoodFailed SystemPowerLost
        SystemPowerOffFailed SystemPowerOnFailed VoltageRegulatorOverheated
    '''),
    ('SensorEvent', 0x75, '''
        InvalidSensorReading ReadingAboveLowerCriticalThreshold
        ReadingAboveLowerFatalThreshold ReadingAboveUpperCautionThreshold
        ReadingAboveUpperCriticalThreshold ReadingAboveUpperFatalThreshold
        ReadingBelowLowerCautionThreshold ReadingBelowLowerCriticalThreshold
        ReadingBelowLowerFatalThreshold ReadingBelowUpperCriticalThreshold
        ReadingBelowUpperFatalThreshold ReadingCritical ReadingNoLongerCritical
        ReadingWarning SensorFailure SensorReadingNormalRange SensorRestored
    '''),
    ('Platform', 0x76, '''
        OperatingSystemCrash PlatformError PlatformErrorAtLocation
        UnhandledExceptionDetectedAfterReset
    '''),
    ('Power', 0x77, '''
        BreakerFault BreakerReset BreakerTripped CircuitPoweredOff CircuitPoweredOn
        CurrentAboveLowerCriticalThreshold CurrentAboveLowerFatalThreshold
        CurrentAboveUpperCautionThreshold CurrentAboveUpperCriticalThreshold
        CurrentAboveUpperFatalThreshold CurrentBelowLowerCautionThreshold
        CurrentBelowLowerCriticalThreshold CurrentBelowLowerFatalThreshold
        CurrentBelowUpperCriticalThreshold CurrentBelowUpperFatalThreshold CurrentCritical
        CurrentNoLongerCritical CurrentNormal CurrentWarning
        FrequencyAboveLowerCriticalThreshold FrequencyAboveUpperCautionThreshold
        FrequencyAboveUpperCriticalThreshold FrequencyBelowLowerCautionThreshold
        FrequencyBelowLowerCriticalThreshold FrequencyBelowUpperCriticalThreshold
        FrequencyCritical FrequencyNoLongerCritical FrequencyNormal FrequencyWarning
        LineInputPowerFault LineInputPowerRestored LossOfInputPower OutletPoweredOff
        OutletPoweredOn PowerAboveLowerCriticalThreshold PowerAboveLowerFatalThreshold
        PowerAboveUpperCautionThreshold PowerAboveUpperCriticalThreshold
        PowerAboveUpperFatalThreshold PowerBelowLowerCautionThreshold
        PowerBelowLowerCriticalThreshold PowerBelowLowerFatalThreshold
        PowerBelowUpperCriticalThreshold PowerBelowUpperFatalThreshold PowerCritical
        PowerNoLongerCritical PowerNormal PowerSupplyFailed PowerSupplyGroupCritical
        PowerSupplyGroupNormal PowerSupplyGroupWarning PowerSupplyInserted
        PowerSupplyPredictiveFailure PowerSupplyRemoved PowerSupplyRestored
        PowerSupplyWarning PowerWarning VoltageAboveLowerCriticalThreshold
        VoltageAboveLowerFatalThreshold VoltageAboveUpperCautionThreshold
        VoltageAboveUpperCriticalThreshold VoltageAboveUpperFatalThreshold
        VoltageBelowLowerCautionThreshold VoltageBelowLowerCriticalThreshold
        VoltageBelowLowerFatalThreshold VoltageBelowUpperCriticalThreshold
        VoltageBelowUpperFatalThreshold VoltageCritical VoltageNoLongerCritical
        VoltageNormal VoltageWarning
    '''),
    ('License', 0x78, '''
        DaysBeforeExpiration Expired GracePeriod InstallFailed InvalidLicense
        LicenseInstalled NotApplicableToTarget TargetsRequired
    '''),
    ('LogService', 0x79, '''
        DiagnosticDataCollected
    '''),
    ('StorageDevice', 0x7A, '''
        BatteryCharging BatteryFailure BatteryMissing BatteryOK ControllerDegraded
        ControllerFailure ControllerOK ControllerPasswordAccepted ControllerPasswordRequired
        ControllerPortDegraded ControllerPortFailure ControllerPortOK
        ControllerPreviousError DriveFailure DriveFailureCleared DriveInserted DriveMissing
        DriveMissingCleared DriveOK DriveOffline DriveOfflineCleared DrivePredictiveFailure
        DrivePredictiveFailureCleared DriveRemoved VolumeDegraded VolumeFailure VolumeOK
        VolumeOffine VolumeOffline VolumeOfflineCleared WriteCacheDataLoss
        WriteCacheDegraded WriteCacheProtected WriteCacheTemporarilyDegraded
    '''),
    ('NetworkDevice', 0x7B, '''
        CableInserted CableRemoved ConnectionDropped ConnectionEstablished
        DegradedConnectionEstablished LinkFlapDetected
    '''),
    ('Environmental', 0x7C, '''
        FanFailed FanGroupCritical FanGroupNormal FanGroupWarning FanInserted FanRemoved
        FanRestored FilterInserted FilterRemoved FilterRequiresService FilterRestored
        FlowRateAboveLowerCriticalThreshold FlowRateAboveLowerFatalThreshold
        FlowRateAboveUpperCautionThreshold FlowRateAboveUpperCriticalThreshold
        FlowRateAboveUpperFatalThreshold FlowRateBelowLowerCautionThreshold
        FlowRateBelowLowerCriticalThreshold FlowRateBelowLowerFatalThreshold
        FlowRateBelowUpperCriticalThreshold FlowRateBelowUpperFatalThreshold
        FlowRateCritical FlowRateFatal FlowRateNoLongerCritical FlowRateNoLongerFatal
        FlowRateNormal FlowRateWarning FluidLevelAboveLowerCriticalThreshold
        FluidLevelAboveLowerFatalThreshold FluidLevelAboveUpperCautionThreshold
        FluidLevelAboveUpperCriticalThreshold FluidLevelAboveUpperFatalThreshold
        FluidLevelBelowLowerCautionThreshold FluidLevelBelowLowerCriticalThreshold
        FluidLevelBelowLowerFatalThreshold FluidLevelBelowUpperCriticalThreshold
        FluidLevelBelowUpperFatalThreshold FluidLevelCritical FluidLevelNoLongerCritical
        FluidLevelNormal FluidLevelWarning FluidQualityCritical FluidQualityNoLongerCritical
        FluidQualityNormal FluidQualityWarning HumidityAboveLowerCriticalThreshold
        HumidityAboveUpperCautionThreshold HumidityAboveUpperCriticalThreshold
        HumidityBelowLowerCautionThreshold HumidityBelowLowerCriticalThreshold
        HumidityBelowUpperCriticalThreshold HumidityNormal LeakDetectedCritical
        LeakDetectedNormal LeakDetectedWarning PressureAboveLowerCriticalThreshold
        PressureAboveLowerFatalThreshold PressureAboveUpperCautionThreshold
        PressureAboveUpperCriticalThreshold PressureAboveUpperFatalThreshold
        PressureBelowLowerCautionThreshold PressureBelowLowerCriticalThreshold
        PressureBelowLowerFatalThreshold PressureBelowUpperCriticalThreshold
        PressureBelowUpperFatalThreshold PressureCritical PressureNoLongerCritical
        PressureNormal PressureWarning PumpFailed PumpInserted PumpRemoved PumpRestored
        TemperatureAboveLowerCriticalThreshold TemperatureAboveLowerFatalThreshold
        TemperatureAboveUpperCautionThreshold TemperatureAboveUpperCriticalThreshold
        TemperatureAboveUpperFatalThreshold TemperatureBelowLowerCautionThreshold
        TemperatureBelowLowerCriticalThreshold TemperatureBelowLowerFatalThreshold
        TemperatureBelowUpperCriticalThreshold TemperatureBelowUpperFatalThreshold
        TemperatureCritical TemperatureNoLongerCritical TemperatureNormal TemperatureWarning
    '''),
    ('JobEvent', 0x7D, '''
        JobCancelled JobCompletedException JobCompletedOK JobProgressChanged JobRemoved
        JobResumed JobStarted JobSuspended
    '''),
    ('HeartbeatEvent', 0x7E, '''
        RedfishServiceFunctional
    '''),
    ('Telemetry', 0x7F, '''
        TriggerDiscreteConditionMet TriggerNumericAboveLowerCritical
        TriggerNumericAboveUpperCritical TriggerNumericAboveUpperWarning
        TriggerNumericBelowLowerCritical TriggerNumericBelowLowerWarning
        TriggerNumericBelowUpperCritical TriggerNumericReadingNormal
    '''),
    ('Composition', 0x3C, '''
        ConstrainedResourceAlreadyReserved EmptyManifest IncompatibleZone NoResourceMatch
        ResourceBlockChanged ResourceBlockCompositionStateChanged ResourceBlockInUse
        ResourceBlockInvalid ResourceBlockNotFound ResourceBlockStateChanged
        ResourceZoneMembershipChanged SpecifiedResourceAlreadyReserved
        UnableToProcessStanzaRequest
    '''),
    ('Fabric', 0x3D, '''
        AddressPoolCreated AddressPoolModified AddressPoolRemoved CableFailed CableInserted
        CableOK CableRemoved ConnectionCreated ConnectionModified ConnectionRemoved
        DegradedDownstreamLinkEstablished DegradedInterswitchLinkEstablished
        DegradedUpstreamLinkEstablished DownstreamLinkDropped DownstreamLinkEstablished
        DownstreamLinkFlapDetected EndpointCreated EndpointModified EndpointRemoved
        InterswitchLinkDropped InterswitchLinkEstablished InterswitchLinkFlapDetected
        MaxFrameSizeExceeded MediaControllerAdded MediaControllerModified
        MediaControllerRemoved PortAutomaticallyDisabled PortAutomaticallyEnabled
        PortDegraded PortFailed PortManuallyDisabled PortManuallyEnabled PortOK
        SwitchDegraded SwitchFailed SwitchOK UpstreamLinkDropped UpstreamLinkEstablished
        UpstreamLinkFlapDetected ZoneCreated ZoneModified ZoneRemoved
    '''),
    ('EthernetFabric', 0x3E, '''
        LLDPInterfaceDisabled LLDPInterfaceEnabled MLAGInterfaceDegraded MLAGInterfaceDown
        MLAGInterfacesUp MLAGPeerDown MLAGPeerUp RoutingFailureThresholdExceeded
    '''),
]
# --- registry table: end


_REGISTRY_CLASSES = dict((prefix.lower(), event_class)
                         for prefix, event_class, _keys in _REGISTRY_TABLE)


def _probe(code):
    return 0x8000 if code == 0xFFFF else code + 1


def _free_code(key, taken):
    code = 0x8000 | (_crc(key) & 0x7FFF)
    while code in taken:
        code = _probe(code)
    return code


def _table_codes(table):
    """{(registry, key): code} and {registry: codes taken}, registries in
    lower case, each key probed past the codes of the keys before it."""
    codes, taken = {}, {}
    for prefix, _class, keys in table:
        held = taken.setdefault(prefix.lower(), set())
        for key in keys.split():
            code = _free_code(key, held)
            held.add(code)
            codes[(prefix.lower(), key)] = code
    return codes, taken


_REGISTRY_CODES, _REGISTRY_TAKEN = _table_codes(_REGISTRY_TABLE)


def registry_pair(message_id):
    """(class, code) of a registry MessageId by its registry and key; the
    version digits take no part."""
    parts = _registry_parts(message_id)
    if parts is None:
        return _hashed_pair(message_id)
    registry, key = parts
    known = _REGISTRY_CLASSES.get(registry.lower())
    if known is None:
        return _hashed_pair('%s.%s' % parts)
    code = _REGISTRY_CODES.get((registry.lower(), key))
    # A key the table lacks is hashed the same way, but never onto a known key.
    return known, code or _free_code(key, _REGISTRY_TAKEN[registry.lower()])


def _name_key(text):
    return re.sub(r'[^a-z0-9]', '', text.lower())


# IPMI sensor-type codes by the names the Redfish LogEntry schema gives
# them (SensorType), and by the IPMI names where they differ.
_SENSOR_TYPES = dict((_name_key(name), code) for code, names in [
    (0x01, 'Temperature'), (0x02, 'Voltage'), (0x03, 'Current'), (0x04, 'Fan'),
    (0x05, 'Physical Chassis Security|Physical Security'),
    (0x06, 'Platform Security Violation Attempt'), (0x07, 'Processor'),
    (0x08, 'Power Supply / Converter|Power Supply'), (0x09, 'PowerUnit'),
    (0x0A, 'CoolingDevice'), (0x0B, 'Other Units-based Sensor'), (0x0C, 'Memory'),
    (0x0D, 'Drive Slot/Bay|Drive Slot'), (0x0E, 'POST Memory Resize'),
    (0x0F, 'System Firmware Progress'), (0x10, 'Event Logging Disabled'),
    (0x11, 'Watchdog 1'), (0x12, 'System Event'), (0x13, 'Critical Interrupt'),
    (0x14, 'Button/Switch'), (0x15, 'Module/Board'), (0x16, 'Microcontroller/Coprocessor'),
    (0x17, 'Add-in Card'), (0x18, 'Chassis'), (0x19, 'ChipSet'), (0x1A, 'Other FRU'),
    (0x1B, 'Cable/Interconnect'), (0x1C, 'Terminator'),
    (0x1D, 'SystemBoot/Restart|System Boot / Restart Initiated'), (0x1E, 'Boot Error'),
    (0x1F, 'BaseOSBoot/InstallationStatus|Base OS Boot / Installation Status'),
    (0x20, 'OS Stop/Shutdown'), (0x21, 'Slot/Connector'),
    (0x22, 'System ACPI PowerState|System ACPI Power State'),
    (0x23, 'Watchdog|Watchdog 2'), (0x24, 'Platform Alert'), (0x25, 'Entity Presence'),
    (0x26, 'Monitor ASIC/IC'), (0x27, 'LAN'), (0x28, 'Management Subsystem Health'),
    (0x29, 'Battery'), (0x2A, 'Session Audit'), (0x2B, 'Version Change'), (0x2C, 'FRUState'),
] for name in names.split('|'))


# EntryCode names of the threshold offsets 0 to 0x0B, in offset order.
_THRESHOLD_CODES = dict((_name_key('%s %s - going %s' % (side, level, way)), index)
                        for index, (side, level, way) in enumerate(
                            (side, level, way)
                            for side in ('Lower', 'Upper')
                            for level in ('Non-critical', 'Critical', 'Non-recoverable')
                            for way in ('low', 'high')))


_SEL_ID_RE = re.compile(r'^(0[xX])?([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$')


_HEX_BYTE_RE = re.compile(r'^\s*(?:0[xX])?([0-9A-Fa-f]{1,2})\s*$')


def _byte(value):
    if _is_int(value) and 0 <= value <= 255:
        return value
    if _is_text(value):
        match = _HEX_BYTE_RE.match(value)
        if match:
            return int(match.group(1), 16)
    return None


def _oem_objects(entry):
    """The objects below Oem, in name order (one per maker namespace)."""
    oem = entry.get('Oem')
    if not isinstance(oem, dict):
        return []
    return [(name, oem[name]) for name in sorted(oem) if isinstance(oem[name], dict)]


def _oem_value(entry, key, accept):
    """Oem.<any>.<key>: the first value `accept` takes, else None."""
    for _name, own in _oem_objects(entry):
        if accept(own.get(key)):
            return own.get(key)
    return None


def _raw_event_data(entry):
    """Oem.<any>.RawEventData, the IPMI bytes some services add to a SEL entry."""
    return _oem_value(entry, 'RawEventData', lambda value: isinstance(value, dict)) or {}


def _own_pair(own):
    event_class, code = own.get('Class'), own.get('Code')
    if _is_int(event_class) and _is_int(code) and _valid_pair(event_class, code):
        return event_class, code
    return None


def oem_pair(entry, oem_namespace=''):
    """The entry's own Oem.<namespace>.Class and .Code: the namespace set,
    else the one Oem object that carries them (with several, none: the
    setting chooses then)."""
    objects = _oem_objects(entry)
    if oem_namespace:
        objects = [(name, own) for name, own in objects if name == oem_namespace]
    pairs = [pair for pair in (_own_pair(own) for _name, own in objects) if pair]
    return pairs[0] if len(pairs) == 1 else None


def _sensor_type(entry, raw):
    code = _byte(raw.get('SensorType'))
    if code is None:
        named = entry.get('SensorType')
        if _is_text(named):
            code = _SENSOR_TYPES.get(_name_key(named), _byte(named))
    return code if code and code & 0x7F else None


def _sel_data(entry, message_id, sensor):
    """The match of the SEL event data: the MessageId, else (a maker that
    gives every entry one registry MessageId) the Message."""
    sel = entry.get('EntryType') == 'SEL' or sensor is not None
    for text in (message_id, entry.get('Message')):
        match = _SEL_ID_RE.match(text.strip()) if _is_text(text) else None
        if match and (match.group(1) or sel):
            return match
    return None


def sel_pair(entry, message_id):
    """(class, code) of an IPMI SEL entry, None when the entry is none."""
    raw = _raw_event_data(entry)
    sensor = _sensor_type(entry, raw)
    match = _sel_data(entry, message_id, sensor)
    if not match:
        return None
    data = bytearray(binascii.unhexlify(match.group(2)))
    direction_type = data[0] if len(data) == 4 else _byte(raw.get('EventDirAndType'))
    event_data = data[-3:]
    entry_code = entry.get('EntryCode')
    entry_code = _name_key(entry_code) if _is_text(entry_code) else ''
    if direction_type is not None and direction_type & 0x7F:
        event_type, deassert = direction_type & 0x7F, direction_type >> 7
    else:
        deassert = 1 if entry_code == 'deassert' else 0
        # Event data 1 bits 5:4 = 01 (threshold in byte 3) exist for
        # threshold sensors only.
        threshold = (event_data[0] >> 4) & 3 == 1 or entry_code in _THRESHOLD_CODES
        event_type = 0x01 if threshold else 0x6F
    if sensor is not None:
        return sensor & 0x7F, (event_type << 8) | (deassert << 7) | (event_data[0] & 0x0F)
    # No sensor type: the form of earlier versions, class from the type byte.
    pair = event_type, (event_data[0] << 8) | event_data[1]
    return pair if _valid_pair(*pair) else None


_EVENT_ID_KEYS = ('CommonEventID', 'EventID', 'EventId')


_DIGITS_RE = re.compile(r'\d+')


_BLANKS_RE = re.compile(r'\s+')


def _maker_event_id(entry):
    """A maker's own event identifier below Oem, e.g. "FQXSFPU4061I"."""
    oem = entry.get('Oem')
    if not isinstance(oem, dict):
        return None
    for name in sorted(oem):
        own = oem[name]
        if not isinstance(own, dict):
            continue
        for key in _EVENT_ID_KEYS:
            value = own.get(key)
            if _is_text(value) and value.strip() \
                    and not re.match(r'^(0[xX])?0*$', value.strip()):
                return value.strip()
    return None


def message_key(message):
    """The message text with numbers made "#": one key for every instance."""
    if not _is_text(message):
        return ''
    return _BLANKS_RE.sub(' ', _DIGITS_RE.sub('#', message)).strip()[:200]


# Entries that name no event at all: never 0, which the daemon refuses.
_NAMELESS_PAIR = (0x3F, 0xFFFF)


def class_and_code(entry, oem_namespace='', message_ids=None):
    """The entry's (class, code) by the rules of this module's header."""
    message_id = entry.get('MessageId')
    message_id = message_id.strip() if _is_text(message_id) else ''
    event_id = None if message_id else _maker_event_id(entry)
    if message_ids:
        for key in (message_id, _versionless(message_id), event_id):
            if key and key in message_ids:
                return message_ids[key]
    own = oem_pair(entry, oem_namespace)
    if own:
        return own
    sel = sel_pair(entry, message_id)
    if sel:
        return sel
    if message_id:
        return registry_pair(message_id)
    if event_id:
        return _hashed_pair(event_id)
    text = message_key(entry.get('Message'))
    if text:
        return _hashed_pair(u'text:' + text)
    return _NAMELESS_PAIR


def _recommended_action(entry):
    resolution = entry.get('Resolution')
    if isinstance(resolution, (str, _text_type)) and resolution.strip():
        return resolution
    steps = entry.get('ResolutionSteps')
    if not isinstance(steps, list):
        return u''
    texts = []
    ordered = sorted((step for step in steps if isinstance(step, (dict, str, _text_type))),
                     key=lambda step: step.get('Priority', 0)
                     if isinstance(step, dict) and _is_int(step.get('Priority')) else 0)
    for step in ordered:
        if not isinstance(step, dict):
            texts.append(step)
            continue
        words = [step.get(name) for name in ('ResolutionType', 'Description')
                 if isinstance(step.get(name), (str, _text_type)) and step.get(name)]
        target = step.get('TargetComponentURI') or step.get('ActionURI')
        if isinstance(target, (str, _text_type)) and target:
            words.append(u'(%s)' % target)
        if words:
            texts.append(u' '.join(words))
    return u'; '.join(texts)


_LOG_SPAN = 100000000  # event numbers given to each log when several are read


_HASHED_NUMBERS = 1 << 30


def event_number(entry, position=0, several=False):
    """EventNumber of an entry of the log at `position` in log_service."""
    identity = entry.get('Id')
    if _is_text(identity) and re.match(r'^\d{1,10}$', identity.strip()):
        number = int(identity)
        if not several and number < 2 ** 31:
            return number
        if several and number < _LOG_SPAN:
            return position * _LOG_SPAN + number
    name = entry.get('@odata.id') if _is_text(entry.get('@odata.id')) else identity
    if not _is_text(name) or not name.strip():
        return 0
    return _HASHED_NUMBERS + _crc(name.strip()) % _HASHED_NUMBERS


def repaired(entry):
    """Resolved, else the maker's Oem.<any>.Repaired."""
    flag = entry.get('Resolved')
    if not _is_bool(flag):
        flag = _oem_value(entry, 'Repaired', _is_bool)
    return 1 if flag is True else 0


def occurrences(entry):
    """Oem.<any>.Count, how often the controller saw the event; None when
    not given."""
    count = _oem_value(entry, 'Count', _is_int)
    return count if count is not None and count >= 0 else None


def maker_state(entry):
    """(occurrences, repaired) of an entry whose maker keeps them below Oem
    (Oem.<any>.Count, .Repaired) and no standard Modified; None for others,
    whose Modified tells their changes."""
    if entry.get('Modified') is not None:
        return None
    count = occurrences(entry)
    flag = _oem_value(entry, 'Repaired', _is_bool)
    if count is None and flag is None:
        return None
    return (-1 if count is None else count), repaired(entry)


def changed_update(previous, state, updated, now, seen=''):
    """(Updated to return, what to remember) for an entry in `state`
    (occurrences first, then anything that tells its content), given what
    was remembered of it (state, Updated returned) or None.  The daemon
    reports an older entry again only when its Updated is not older than the
    controller time of its last check, and takes an entry in a state it has
    handled at that time as not updated.  A change may be found late (a
    background re-read, a restart in between), when the entry's own time is
    long past, and a maker may count a repeat or flag a repair without
    moving its time at all: so a changed state is returned with the
    controller's time `now` of the call that found it, or its own Updated
    when later, and always after the Updated returned before (one second
    after it when the clock stands still).  Its own Updated is enough where
    it moved and is not older than `seen`, the controller time of the last
    call that returned a list (the daemon's checked time is never later): a
    change made while the daemon was down keeps its own time.  That Updated stays
    while the state stands; a smaller count (the log was cleared) starts
    afresh.  Times are UTC texts ("...Z"): text order is time order."""
    if state is None:
        return updated, None
    if previous is None or state[0] < previous[0][0]:
        return updated, (state, updated)
    last_state, last_updated = previous
    if state == last_state:
        returned = max(updated, last_updated)
    else:
        moved = seen and updated >= seen and updated > last_updated
        returned = updated if moved else max(updated, now)
        if returned <= last_updated:
            returned = _next_second(last_updated) or now
    return returned, (state, returned)


def iml_item(entry, config, time_form, position=0, several=False):
    """The daemon's dictionary for one Redfish LogEntry."""
    event_class, code = class_and_code(entry, config.oem_namespace, config.message_ids)
    created = time_form.text(entry.get('Created'))
    modified = time_form.text(entry.get('Modified')) \
        or time_form.text(_oem_value(entry, 'Updated', lambda value: bool(time_form.text(value))))
    severity = entry.get('Severity')
    if not isinstance(severity, (str, _text_type)):
        severity = entry.get('MessageSeverity')
    return {
        _key('EventNumber'): event_number(entry, position, several),
        _key('Created'): _narrow(created),
        _key('Updated'): _narrow(modified or created),
        _key('Severity'): _narrow(severity),
        _key('Message'): _wide(entry.get('Message')),
        _key('RecommendedAction'): _wide(_recommended_action(entry)),
        _key('Repaired'): repaired(entry),
        _key('Class'): event_class,
        _key('Code'): code,
    }


def _sort_key(entry, time_form, index):
    parsed = _parse_time(entry.get('Created'))
    moment = None
    if parsed is not None:
        try:
            moment = time_form.to_utc(parsed)
        except OverflowError:
            moment = None
    identity = entry.get('Id')
    number = int(identity) if isinstance(identity, (str, _text_type)) \
        and re.match(r'^\d{1,18}$', identity.strip()) else -1
    return (moment is not None, moment or datetime.datetime.min, number, index)
