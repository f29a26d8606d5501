"""Rate limiting in front of web applications."""
