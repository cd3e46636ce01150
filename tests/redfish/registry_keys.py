# -*- coding: utf-8 -*-
"""Message keys of the standard registries (DMTF Base, ResourceEvent,
TaskEvent, Update; OpenBMC), as far as known here: the collector's codes
must tell every one of them apart within its registry."""

KNOWN_KEYS = {
    'Base': '''
        AccessDenied AccountForSessionNoLongerExists AccountModified AccountNotModified
        AccountRemoved ActionNotSupported ActionParameterDuplicate ActionParameterMissing
        ActionParameterNotSupported ActionParameterUnknown ActionParameterValueError
        ActionParameterValueFormatError ActionParameterValueNotInList
        ActionParameterValueTypeError ArraySizeTooLong ArraySizeTooShort
        ChassisPowerStateOffRequired ConditionInRelatedResource
        CouldNotEstablishConnection Created CreateFailedMissingReqProperties
        CreateLimitReachedForResource EmptyJSON EventSubscriptionLimitExceeded
        GeneralError InsufficientPrivilege InsufficientStorage InternalError InvalidIndex
        InvalidJSON InvalidObject InvalidURI MalformedJSON MaximumErrorsExceeded
        NetworkNameResolutionNotSupported NoOperation NoValidSession OperationFailed
        OperationNotAllowed OperationTimeout PasswordChangeRequired PropertyDuplicate
        PropertyMissing PropertyNotUpdated PropertyNotWritable PropertyUnknown
        PropertyValueConflict PropertyValueDeprecated PropertyValueExternalConflict
        PropertyValueFormatError PropertyValueIncorrect PropertyValueModified
        PropertyValueNotInList PropertyValueOutOfRange PropertyValueResourceConflict
        PropertyValueTypeError QueryCombinationInvalid QueryNotSupported
        QueryNotSupportedOnOperation QueryNotSupportedOnResource QueryParameterOutOfRange
        QueryParameterValueFormatError QueryParameterValueTypeError ResetRequired
        ResourceAlreadyExists ResourceAtUriInUnknownFormat ResourceAtUriUnauthorized
        ResourceCannotBeDeleted ResourceCreationConflict ResourceDeprecated
        ResourceExhaustion ResourceInStandby ResourceInUse ResourceMissingAtURI
        ResourceNotFound ResourceTypeIncompatible RestrictedPrivilege RestrictedRole
        ServiceDisabled ServiceInUnknownState ServiceShuttingDown
        ServiceTemporarilyUnavailable SessionLimitExceeded SessionTerminated
        SourceDoesNotSupportProtocol StrictAccountTypes StringValueTooLong
        StringValueTooShort Success SubscriptionTerminated UndeterminedFault
        UnrecognizedRequestBody UnsupportedMediaType
    '''.split(),
    'ResourceEvent': '''
        AggregationSourceDiscovered LicenseAdded LicenseChanged LicenseExpired
        ResourceChanged ResourceCreated ResourceErrorThresholdCleared
        ResourceErrorThresholdExceeded ResourceErrorsCorrected ResourceErrorsDetected
        ResourcePaused ResourcePoweredOff ResourcePoweredOn ResourcePoweringOff
        ResourcePoweringOn ResourceRemoved ResourceSelfTestCompleted
        ResourceSelfTestFailed ResourceStateChanged ResourceStatusChangedCritical
        ResourceStatusChangedOK ResourceStatusChangedWarning ResourceVersionIncompatible
        ResourceWarningThresholdCleared ResourceWarningThresholdExceeded TestMessage
        URIForResourceChanged
    '''.split(),
    'TaskEvent': '''
        TaskAborted TaskCancelled TaskCompletedOK TaskCompletedWarning TaskPaused
        TaskProgressChanged TaskRemoved TaskResumed TaskStarted
    '''.split(),
    'Update': '''
        ActivateFailed AllTargetsDetermined AwaitToActivate AwaitToUpdate
        InstallingOnComponent OperationTransitionedToJob TargetDetermined TransferFailed
        TransferringToComponent UpdateInProgress UpdateSuccessful UpdateSkipped
        UpdateSkippedSameVersion VerificationFailed VerifyingAtComponent ApplyFailed
        ApplyingOnComponent UpdateNotApplicable
    '''.split(),
    'OpenBMC': '''
        ADDDCCorrectable AtScaleDebugFeatureEnabledAtHardware AtScaleDebugFeatureEnabled
        BIOSBoot BIOSFirmwareRecoveryReason BIOSFirmwarePanicReason BIOSPOSTCode
        BIOSPOSTError BIOSRecoveryComplete BIOSRecoveryStart BMCKeepSecureBoot
        BMCBootReason BMCFirmwarePanicReason BMCFirmwareRecoveryReason
        BMCFirmwareResiliencyError BMCFirmwareUpdateFailed BMCFirmwareUpdateStarted
        BMCFirmwareUpdateCompleted ChassisIntrusionDetected ChassisIntrusionReset
        ChassisPowerButtonPressed CPLDFirmwarePanicReason CPLDFirmwareResilencyError
        CPUError CPUMismatch CPUThermalTrip DCPowerOff DCPowerOn EventLogCleared
        FanInserted FanRedundancyLost FanRedundancyRegained FanRemoved
        FirmwareResiliencyError GeneralFirmwareSecurityViolation
        IntelUPILinkWidthReducedToHalf IntelUPILinkWidthReducedToQuarter
        InvalidLoginAttempted InventoryAdded InventoryRemoved IPMIWatchdog LanLost
        LanRegained LegacyPCIPERR LegacyPCISERR ManufacturingModeEntered
        MEAutoConfigFailed MEAutoConfigSuccess MECpuDebugCapabilityDisabled
        MEDirectFlashUpdateRequested MEExceptionDuringShutdown MEFirmwareException
        MEFirmwarePanicReason MEFirmwareRecoveryReason MEFirmwareResiliencyError
        MEFlashEraseError MEFlashStateInformation MEFlashStateInformationWritingEnabled
        MEFlashVerificationError MEFlashWearOutWarning MEManufacturingError
        MEMultiPchConfigMisalignment MEPeciOverDmiError MEPttHealthEvent
        MERecoveryModeEntered MESafeModeEntered MEReserved MultiBitECC NVMeDriveFault
        PCIeCorrectableAdvisoryNonFatal PCIeCorrectableBadDLLP PCIeCorrectableBadTLP
        PCIeCorrectableHeaderLogOverflow PCIeCorrectableInternal
        PCIeCorrectableLinkBWChanged PCIeCorrectableReceiverError
        PCIeCorrectableReplayNumRollover PCIeCorrectableReplayTimerTimeout
        PCIeCorrectableUnspecifiedAERError PCIeFatalACSViolation
        PCIeFatalAtomicEgressBlocked PCIeFatalCompleterAbort PCIeFatalCompletionTimeout
        PCIeFatalDataLinkLayerProtocol PCIeFatalECRCError PCIeFatalFlowControlProtocol
        PCIeFatalMalformedTLP PCIeFatalMCBlockedTLP PCIeFatalPoisonedTLP
        PCIeFatalReceiverBufferOverflow PCIeFatalReceivedErrNonFatal
        PCIeFatalReceivedFatalMsgFromDN PCIeFatalSurpriseLinkDown
        PCIeFatalTLPPrefixBlocked PCIeFatalUncorrectableInternal
        PCIeFatalUnexpectedCompletion PCIeFatalUnspecifiedNonAERFatalError
        PCIeFatalUnsupportedRequest PowerButtonPressed PowerRestorePolicyApplied
        PowerSupplyConfigurationError PowerSupplyFanFailed PowerSupplyFanRecovered
        PowerSupplyFailed PowerSupplyFailurePredicted PowerSupplyInserted
        PowerSupplyPowerGoodFailed PowerSupplyPowerLost PowerSupplyPowerRestored
        PowerSupplyPredictedFailureRecovered PowerSupplyRecovered PowerSupplyRemoved
        PowerUnitDegradedFromNonRedundant PowerUnitDegradedFromRedundant
        PowerUnitRedundancyDegraded PowerUnitNonRedundantFromInsufficient
        PowerUnitNonRedundantInsufficient PowerUnitRedundancyLost
        PowerUnitRedundancyRegained PowerUnitNonRedundantSufficient ResetButtonPressed
        SELEntryAdded SensorThresholdCriticalHighGoingHigh
        SensorThresholdCriticalHighGoingLow SensorThresholdCriticalLowGoingHigh
        SensorThresholdCriticalLowGoingLow SensorThresholdWarningHighGoingHigh
        SensorThresholdWarningHighGoingLow SensorThresholdWarningLowGoingHigh
        SensorThresholdWarningLowGoingLow ServiceFailure SparingRedundancyDegraded
        SparingRedundancyFull SsbThermalTrip SystemInterfaceDisabledProvisioned
        SystemInterfaceUnprovisioned SystemInterfaceWhitelistProvisioned
        SystemPowerGoodFailed SystemPowerLost SystemPowerOffFailed SystemPowerOnFailed
        VoltageRegulatorOverheated
    '''.split(),
}
