"""The simulated controller split by concern; bmcsim.py is its entry point."""
