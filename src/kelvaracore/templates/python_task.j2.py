"""A task of a workflow: the script that a worker of its own runs.

Write the task's code in main(). It runs in the folder of the workflow's
files; what it prints reaches the task's logs. A task fails when the script
ends with an error (an exception or a non-zero exit status).
"""

TASK_NAME = {{ task_name|tojson }}


def main():
    print(f"Running task {TASK_NAME}")


if __name__ == "__main__":
    main()

